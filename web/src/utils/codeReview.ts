// Labels and readings of code review records shared by the project and task pages.
import type { Finding, PushChannelType, ReviewTask, TaskStatus } from '@/api/codeReview'

export const TASK_STATUS_LABELS: Record<TaskStatus, string> = {
  queued: '等待执行',
  running: '执行中',
  succeeded: '已完成',
  failed: '失败',
  ignored: '已忽略',
}

export const PROVIDER_LABELS = { github: 'GitHub', gitlab: 'GitLab', gitee: 'Gitee' } as const

export const CHANNEL_TYPE_LABELS: Record<PushChannelType, string> = {
  wecom_robot: '企业微信机器人',
  dingtalk_robot: '钉钉机器人',
  wechat_bot: '微信 Bot',
}

export function taskStatusLabel(status: string): string {
  return TASK_STATUS_LABELS[status as TaskStatus] ?? status
}

/** GitLab merge requests are stored as "pull_request" too; the task's provider tells them apart. */
export function eventTypeLabel(task: Pick<ReviewTask, 'eventType' | 'provider'>): string {
  if (task.eventType === 'push') return 'Push'
  if (task.eventType === 'pull_request') return task.provider === 'gitlab' ? 'Merge Request' : 'Pull Request'
  return task.eventType
}

/** Only failed and ignored tasks can be queued again. */
export function canRetry(status: string): boolean {
  return status === 'failed' || status === 'ignored'
}

/** The findings held as a JSON string; anything that is not an array of objects gives none. */
export function parseFindings(text: string | null | undefined): Finding[] {
  if (!text) return []
  try {
    const v: unknown = JSON.parse(text)
    if (!Array.isArray(v)) return []
    return v.filter((f): f is Finding => !!f && typeof f === 'object' && !Array.isArray(f))
  } catch {
    return []
  }
}

/** A repository address is offered as a link only when it is a web address. */
export function isWebAddress(url: string | null | undefined): boolean {
  return !!url && (url.startsWith('https://') || url.startsWith('http://'))
}
