// Request helpers of the WeChat bot administration routes under "/ai-applications/wechat-bot/bot/".
import { get, post } from './request'
import type { PageResult } from './types'

export type BotStatus = 'CONNECTING' | 'ONLINE' | 'OFFLINE' | 'ERROR' | 'DISABLED' | 'SESSION_EXPIRED'

export interface WechatBot {
  id: string
  name: string
  botId: string
  webhookKey?: string
  baseUrl?: string
  iLinkUserId?: string
  status: BotStatus | string
  enabled: boolean
  lastError?: string
  messageCount: number
  lastMessageAt?: number
  connectedAt?: number
  createdAt?: number
}

export interface BotContact {
  id: string
  userId: string
  lastMessage?: string
  messageCount?: number
  lastActiveAt?: number
  canSend: boolean
}

export interface BotMessage {
  id: string
  botRecordId?: string
  externalMessageId?: string
  direction: 'inbound' | 'outbound' | string
  userId: string
  content: string
  contentType: string
  occurredAt: number
}

export interface BindStartResult {
  sessionId: string
  qrCode: string
}

export interface BindStatusResult {
  status: string
  qrCode?: string
  bot?: WechatBot
}

export interface WebhookCredentials {
  webhookUrl: string
  webhookSecret?: string
}

const P = '/ai-applications/wechat-bot/bot'

export const wechatBotApi = {
  page: (body: Record<string, unknown>) => post<PageResult<WechatBot>>(`${P}/page`, body),
  list: () => post<WechatBot[] | null>(`${P}/list`, {}),
  bindStart: (botId?: string) => post<BindStartResult>(`${P}/bind/start`, botId ? { botId } : {}),
  bindStatus: (sessionId: string) => get<BindStatusResult>(`${P}/bind/status/${encodeURIComponent(sessionId)}`),
  rename: (id: string, name: string) => post<boolean>(`${P}/rename`, { id, name }),
  reconnect: (id: string) => post<boolean>(`${P}/reconnect`, { id }),
  setEnabled: (id: string, enabled: boolean) => post<boolean>(`${P}/enabled`, { id, enabled }),
  remove: (id: string) => post<boolean>(`${P}/delete`, { id }),
  contacts: (botId: string) => get<BotContact[] | null>(`${P}/contacts?botId=${encodeURIComponent(botId)}`),
  messages: (botId: string, userId: string) => post<PageResult<BotMessage>>(`${P}/messages`, { page: 1, pageSize: 100, botId, userId }),
  send: (botId: string, userId: string, content: string) => post<BotMessage>(`${P}/send`, { botId, userId, content }),
  webhookCredentials: (id: string, rotateSecret = false) => post<WebhookCredentials>(`${P}/webhook/credentials`, { id, rotateSecret }),
}
