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
