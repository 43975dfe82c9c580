// Request helpers of the remote agent administration routes under "/ai-applications/remote-agent/".
// IDs are decimal strings end to end: snowflake IDs lose digits as JavaScript numbers.
import { get, idQuery, post, streamGet, streamPost } from './request'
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
  lastSeenAt?: number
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

export interface AgentDetail {
  agent: RemoteAgent
  heartbeats: unknown[] | null
  conversations: Conversation[] | null
}

export type ControlMode = 'WEB' | 'WECHAT' | string

export interface Conversation {
  id: string
  agentId: string
  title: string
  cliType: 'CODEX' | 'CLAUDE' | string
  permissionMode: 'FULL_ACCESS' | 'AUTO_EDIT' | string
  workingDirectory: string
  status: string
  pinned: boolean
  pinnedAt?: number
  lastMessageAt?: number
  /** An empty stored value counts as "WEB". */
  controlMode?: ControlMode
  wechatBotId?: string
  wechatUserId?: string
  wechatTakeoverAt?: number
  createdAt?: number
  updatedAt?: number
}

export type MessageStatus = 'PENDING' | 'STREAMING' | 'PAUSING' | 'PAUSED' | 'CANCELLING' | 'CANCELLED' | 'COMPLETED' | 'FAILED' | string

export interface AgentMessage {
  id: string
  conversationId: string
  agentId: string
  sequence: number
  role: 'USER' | 'ASSISTANT' | string
  status: MessageStatus
  content: string
  errorMessage?: string
  createdBy?: string
  createdAt?: number
  updatedAt?: number
}

export interface MessageChunk {
  messageId: string
  sequence: number
  content: string
}

export interface ConversationDetail {
  conversation: Conversation
  messages: AgentMessage[] | null
}

export interface SendMessageResult {
  userMessage: AgentMessage
  assistantMessage: AgentMessage
}

export interface ConversationCreate {
  agentId: string
  title: string
  cliType: string
  permissionMode: string
  workingDirectory: string
}

const P = '/ai-applications/remote-agent'

export const remoteAgentApi = {
  page: (body: Record<string, unknown>) => post<PageResult<RemoteAgent>>(`${P}/agent/page`, body),
  get: (id: string) => get<AgentDetail>(`${P}/agent/get${idQuery(id)}`),
  status: (id: string) => get<RemoteAgent>(`${P}/agent/status${idQuery(id)}`),
  create: (body: Record<string, unknown>) => post<AgentCredential>(`${P}/agent/create`, body),
  update: (body: Record<string, unknown>) => post<RemoteAgent>(`${P}/agent/update`, body),
  rotateToken: (id: string) => post<AgentCredential>(`${P}/agent/rotate-token${idQuery(id)}`, {}),
  setEnabled: (id: string, enabled: boolean) => post<boolean>(`${P}/agent/status`, { id, enabled }),
  remove: (id: string) => post<boolean>(`${P}/agent/delete`, { id }),
  /** The token goes in the header through the request client, never in the address. */
  events: (signal: AbortSignal) => streamGet(`${P}/agent/events`, signal),
}

export const conversationApi = {
  create: (body: ConversationCreate) => post<Conversation>(`${P}/conversation/create`, body),
  /** The console shows page 1 of 100, pinned first (the server orders them). */
  page: (agentId: string) => post<PageResult<Conversation>>(`${P}/conversation/page`, { agentId, page: 1, pageSize: 100 }),
  get: (id: string, signal?: AbortSignal) => get<ConversationDetail>(`${P}/conversation/get${idQuery(id)}`, { signal }),
  pin: (id: string, pinned: boolean) => post<Conversation>(`${P}/conversation/pin`, { id, pinned }),
  rename: (id: string, title: string) => post<Conversation>(`${P}/conversation/rename`, { id, title }),
  remove: (id: string) => post<boolean>(`${P}/conversation/delete`, { id }),
  send: (conversationId: string, content: string) => post<SendMessageResult>(`${P}/conversation/message/send`, { conversationId, content }),
  pause: (messageId: string) => post<AgentMessage>(`${P}/conversation/task/pause`, { messageId }),
  resume: (messageId: string) => post<AgentMessage>(`${P}/conversation/task/resume`, { messageId }),
  cancel: (messageId: string) => post<AgentMessage>(`${P}/conversation/task/cancel`, { messageId }),
  startTakeover: (id: string, botId: string, userId: string) => post<Conversation>(`${P}/conversation/takeover/start`, { id, botId, userId }),
  stopTakeover: (id: string) => post<Conversation>(`${P}/conversation/takeover/stop`, { id }),
  /** The message's output after chunk `afterSequence`; a fetch with the token in the header. */
  stream: (messageId: string, afterSequence: number, signal: AbortSignal) => streamPost(`${P}/conversation/message/stream`, { messageId, afterSequence }, signal),
}
