// Request helpers of the remote agent administration routes under "/ai-applications/remote-agent/".
// IDs are decimal strings end to end: snowflake IDs lose digits as JavaScript numbers.
import { get, post, streamGet } from './request'
import type { PageResult } from './types'

export type AgentStatus = 'ONLINE' | 'BUSY' | 'OFFLINE' | 'DISABLED' | string

export interface RemoteAgent {
  id: string
  agentKey: string
  name: string
  workspaceRoot: string
  codexCommand: string
  codexArgs: string[] | null
  claudeCommand: string
  claudeArgs: string[] | null
  pollWaitSeconds: number
  requestTimeoutSeconds: number
  logFile: string
  ipAddress?: string
  hostname?: string
  operatingSystem?: string
  architecture?: string
  codexVersion?: string
  agentVersion?: string
  status: AgentStatus
  lastHeartbeatAt?: number
  createdAt?: number
  updatedAt?: number
}

export interface AgentCredential {
  agent: RemoteAgent
  registrationToken: string
  configYaml: string
}

export interface AgentEvent {
  action: 'upsert' | 'delete'
  agent: RemoteAgent
  previousStatus?: string
}

const P = '/ai-applications/remote-agent'
const q = (id: string) => `?id=${encodeURIComponent(id)}`

export const remoteAgentApi = {
  page: (body: Record<string, unknown>) => post<PageResult<RemoteAgent>>(`${P}/agent/page`, body),
  status: (id: string) => get<RemoteAgent>(`${P}/agent/status${q(id)}`),
  create: (body: Record<string, unknown>) => post<AgentCredential>(`${P}/agent/create`, body),
  update: (body: Record<string, unknown>) => post<RemoteAgent>(`${P}/agent/update`, body),
  rotateToken: (id: string) => post<AgentCredential>(`${P}/agent/rotate-token${q(id)}`, {}),
  setEnabled: (id: string, enabled: boolean) => post<boolean>(`${P}/agent/status`, { id, enabled }),
  remove: (id: string) => post<boolean>(`${P}/agent/delete`, { id }),
  /** The token goes in the header through the request client, never in the address. */
  events: (signal: AbortSignal) => streamGet(`${P}/agent/events`, signal),
}
