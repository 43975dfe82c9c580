// Rules of the remote agent pages.
import type { AgentEvent, RemoteAgent } from '@/api/remoteAgent'

export const AGENT_STATUS_LABELS: Record<string, string> = { ONLINE: '在线', BUSY: '忙碌', OFFLINE: '离线', DISABLED: '已停用' }

export function agentStatusLabel(s: string): string {
  return AGENT_STATUS_LABELS[s] ?? s
}

/** A new registration token may be issued only while no agent program holds the current one. */
export function canRotateToken(status: string): boolean {
  return status === 'OFFLINE' || status === 'DISABLED'
}

export interface AgentFilter {
  keyword: string
  status: string
}

function matches(a: RemoteAgent, f: AgentFilter): boolean {
  if (f.status && a.status !== f.status) return false
  const k = f.keyword.trim().toLowerCase()
  if (!k) return true
  return [a.name, a.agentKey, a.hostname, a.ipAddress].some((v) => String(v ?? '').toLowerCase().includes(k))
}

/**
 * What the agent list does with an event: replace the listed row in place while it still matches
 * the filter, reload when the list would change otherwise, ignore an agent it would not show.
 */
export function agentListEffect(e: AgentEvent, rows: RemoteAgent[], filter: AgentFilter, page: number): 'replace' | 'reload' | 'ignore' {
  const listed = rows.some((r) => r.id === e.agent.id)
  if (e.action === 'delete') return listed ? 'reload' : 'ignore'
  if (listed) return matches(e.agent, filter) ? 'replace' : 'reload'
  return page === 1 && matches(e.agent, filter) ? 'reload' : 'ignore'
}

/** Statuses after which an assistant message changes no more. */
export const FINAL_MESSAGE_STATUSES = ['COMPLETED', 'FAILED', 'PAUSED', 'CANCELLED']
/** Statuses of a turn that is still on its way: the console follows its output. */
export const RUNNING_MESSAGE_STATUSES = ['PENDING', 'STREAMING', 'PAUSING', 'CANCELLING']

export const MESSAGE_STATUS_LABELS: Record<string, string> = {
  PENDING: '排队中',
  STREAMING: '执行中',
  PAUSING: '暂停中',
  PAUSED: '已暂停',
  CANCELLING: '取消中',
  CANCELLED: '已取消',
  COMPLETED: '已完成',
  FAILED: '失败',
}

export function isFinalMessage(status: string): boolean {
  return FINAL_MESSAGE_STATUSES.includes(status)
}

/**
 * The task buttons a message's status offers. A turn that is only asked to stop (PAUSING,
 * CANCELLING) waits for the agent and offers nothing; a paused one can only be resumed.
 */
export function taskActions(status: string): { pause: boolean; resume: boolean; cancel: boolean } {
  const running = status === 'PENDING' || status === 'STREAMING'
  return { pause: running, resume: status === 'PAUSED', cancel: running }
}

/** The assistant message that the console follows on opening a conversation, when one is still running. */
export function runningAssistant<M extends { role: string; status: string }>(messages: M[]): M | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role !== 'ASSISTANT') continue
    return RUNNING_MESSAGE_STATUSES.includes(messages[i].status) ? messages[i] : null
  }
  return null
}

/** A conversation under WeChat control takes its turns from the contact; the web client may not send. */
export function isWechatControlled(c: { controlMode?: string } | null | undefined): boolean {
  return c?.controlMode === 'WECHAT'
}
