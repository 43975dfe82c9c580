import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export type NoticeKind = 'info' | 'warning' | 'success' | 'message' | 'error'

export interface Notice {
  id: number
  kind: NoticeKind
  title: string
  text: string
  time: number
  read: boolean
  link?: string
}

const MIN = 60_000
const HOUR = 60 * MIN
const DAY = 24 * HOUR

function samples(now: number): Notice[] {
  return [
    { id: 1, kind: 'warning', title: '渠道额度即将用尽', text: '渠道「主力 OpenAI」本月额度已使用 90%，请及时调整配额或补充账号。', time: now - 3 * MIN, read: false, link: '/ai-gateway/channels' },
    { id: 2, kind: 'success', title: '代码评审完成', text: '项目 platform-api 的合并请求 #128 已完成 AI 评审，发现 2 个建议。', time: now - 42 * MIN, read: false, link: '/ai-applications/code-review/tasks' },
    { id: 3, kind: 'error', title: '供应商调用失败', text: '过去 10 分钟内供应商「Anthropic」连续出现 5 次超时，熔断器已打开。', time: now - 2 * HOUR, read: false, link: '/ai-gateway/logs' },
    { id: 4, kind: 'message', title: '新的 Agent 已注册', text: '节点 build-runner-02 已注册并开始发送心跳。', time: now - 5 * HOUR, read: true, link: '/ai-applications/remote-agent/agents' },
    { id: 5, kind: 'info', title: '系统维护通知', text: '本周六 02:00 - 04:00 将进行数据库例行维护，期间服务可能短暂不可用。', time: now - 1 * DAY - 2 * HOUR, read: true },
    { id: 6, kind: 'info', title: '欢迎使用 Dorvex', text: '在「系统设置」中管理用户、角色与菜单权限，在「AI 网关」中接入模型供应商。', time: now - 3 * DAY, read: true, link: '/settings/users' },
    { id: 7, kind: 'success', title: 'API 密钥已创建', text: '密钥「数据分析组」已创建，默认额度 100 美元。', time: now - 9 * DAY, read: true, link: '/ai-gateway/tokens' },
  ]
}

// The samples live only in the page: nothing is sent to or read from the server.
export const useNotificationStore = defineStore('notifications', () => {
  const items = ref<Notice[]>(samples(Date.now()))
  const unreadCount = computed(() => items.value.filter((n) => !n.read).length)
  const sorted = computed(() => [...items.value].sort((a, b) => b.time - a.time))

  function markRead(id: number) {
    const n = items.value.find((x) => x.id === id)
    if (n) n.read = true
  }
  function markAllRead() {
    for (const n of items.value) n.read = true
  }
  function remove(id: number) {
    items.value = items.value.filter((n) => n.id !== id)
  }
  function clear() {
    items.value = []
  }
  return { items, sorted, unreadCount, markRead, markAllRead, remove, clear }
})

/** Relative time: just now, minutes, hours, days up to a week, then the date. */
export function relativeTime(time: number, now = Date.now(), zh = true): string {
  const diff = Math.max(0, now - time)
  if (diff < MIN) return zh ? '刚刚' : 'just now'
  if (diff < HOUR) {
    const m = Math.floor(diff / MIN)
    return zh ? `${m} 分钟前` : `${m} min ago`
  }
  if (diff < DAY) {
    const h = Math.floor(diff / HOUR)
    return zh ? `${h} 小时前` : `${h} h ago`
  }
  if (diff < 7 * DAY) {
    const d = Math.floor(diff / DAY)
    return zh ? `${d} 天前` : `${d} d ago`
  }
  const dt = new Date(time)
  return `${dt.getFullYear()}-${String(dt.getMonth() + 1).padStart(2, '0')}-${String(dt.getDate()).padStart(2, '0')}`
}
