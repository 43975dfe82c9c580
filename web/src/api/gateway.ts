// Request helpers of the gateway administration routes under "/ai/gateway/".
import { get, idQuery, post, streamPost } from './request'
import type { PageResult } from './types'

type Body = Record<string, unknown>

export interface Provider {
  id?: string
  name: string
  code: string
  icon: string
  protocol: string
  baseUrl: string
  models: string
  timeoutMs: number
  status: number
  remark: string
  createdAt?: number
  updatedAt?: number
}

export interface Proxy {
  id?: string
  name: string
  scheme: string
  host: string
  port: number
  username: string
  password: string
  region: string
  status: number
  remark: string
}

export interface Channel {
  id?: string
  providerId: string
  name: string
  modelPricing: string
  priority: number
  weight: number
  proxyId?: string
  rpm: number
  tpm: number
  costMultiplier: number
  status: number
  remark: string
  providerName?: string
  proxyName?: string
  availableModels?: string[] | null
  providerModels?: string[] | null
}

export interface ChannelAccount {
  id?: string
  channelId: string
  name: string
  apiKey: string
  models: string
  status: number
  remark: string
  channelName?: string
  providerName?: string
}

export interface TokenTag {
  id: string
  name: string
  remark?: string
  sort?: number
}

export interface AccessToken {
  id?: string
  channelId?: string
  name: string
  models: string
  ipRule: string
  rateLimitRule: string
  rpm: number
  tpm: number
  quotaAmount: number
  usedAmount?: number
  successCount?: number
  failureCount?: number
  promptTokensTotal?: number
  completionTokensTotal?: number
  reasoningTokensTotal?: number
  cacheReadTokensTotal?: number
  cacheWriteTokensTotal?: number
  lastUsedAt?: number
  expireAt: number
  status: number
  remark: string
  tagIds?: string[]
  channelName?: string
  providerName?: string
  tags?: TokenTag[] | null
}

export interface TokenStatisticRecord {
  tokenId: string
  tokenName: string
  status: number
  callCount: number
  successCount: number
  failureCount: number
  promptTokens: number
  completionTokens: number
  reasoningTokens: number
  cacheReadTokens: number
  cacheWriteTokens: number
  totalTokens: number
  lastUsedAt: number
}

export interface TokenModelStatistic {
  model: string
  callCount: number
  successCount: number
  failureCount: number
  promptTokens: number
  completionTokens: number
  reasoningTokens: number
  cacheReadTokens: number
  cacheWriteTokens: number
  totalTokens: number
  cost: number
  avgLatencyMs: number
  lastUsedAt: number
}

export interface TokenStatistics {
  startAt: number
  endAt: number
  total: number
  page: number
  pageSize: number
  tokenCount: number
  activeTokenCount: number
  callCount: number
  successCount: number
  failureCount: number
  totalTokens: number
  modelStatistics: TokenModelStatistic[] | null
  items: TokenStatisticRecord[] | null
}

export interface CallLog {
  id?: string
  requestId: string
  accessTokenId?: string
  providerId?: string
  channelId?: string
  model: string
  path?: string
  method?: string
  clientIp?: string
  statusCode: number
  promptTokens: number
  completionTokens: number
  reasoningTokens: number
  cacheReadTokens: number
  cacheWriteTokens: number
  inputImages?: number
  outputImages?: number
  inputImageTokens?: number
  outputImageTokens?: number
  totalTokens: number
  pricingModel?: string
  standardCost?: number
  cost: number
  costMultiplier?: number
  latencyMs: number
  success: number
  errorMessage?: string
  createdAt?: number
}

export interface GatewaySummary {
  modelDistribution?: { model: string; callCount: number; tokenCount: number; cost: number }[] | null
  tokenTrend?: { date: string; promptTokens: number; completionTokens: number; cacheTokens: number; totalTokens: number }[] | null
  channelStatistics?:
    | { channelId: string; channelName: string; callCount: number; successCount: number; successRate: number; tokenCount: number; cost: number; avgLatencyMs: number }[]
    | null
  providerCount: number
  channelCount: number
  tokenCount: number
  proxyCount: number
  callCount: number
  successCount: number
  errorCount: number
  totalTokens: number
  promptTokens: number
  completionTokens: number
  reasoningTokens: number
  cacheReadTokens: number
  cacheWriteTokens: number
  standardCost: number
  totalCost: number
}

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant'
  content: string
}

const P = '/ai/gateway'
const pageOf = <T>(route: string, size: number) => (body?: Body) => post<PageResult<T>>(`${P}/${route}/page`, body ?? { page: 1, pageSize: size })
const statusOf = (route: string) => (id: string, status: number) => post<boolean>(`${P}/${route}/change-status`, { id, status })
const deleteOf = (route: string) => (id: string) => post<boolean>(`${P}/${route}/delete`, { ids: [id] })
const saveOf = (route: string) => (body: Body) => post<unknown>(`${P}/${route}/save`, body)
const getOf = <T>(route: string) => (id: string) => get<T>(`${P}/${route}/get${idQuery(id)}`)

function query(params: Record<string, number | undefined>): string {
  const q = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && v !== 0)
    .map(([k, v]) => `${k}=${encodeURIComponent(String(v))}`)
  return q.length ? '?' + q.join('&') : ''
}

export const gatewayApi = {
  summary: (startAt?: number, endAt?: number) => get<GatewaySummary>(`${P}/summary${query({ startAt, endAt })}`),
  chat: (body: Body) => post<unknown>(`${P}/chat`, body),
  chatStream: (body: Body, signal?: AbortSignal) => streamPost(`${P}/chat/stream`, body, signal),
}

export const providerApi = {
  page: pageOf<Provider>('provider', 100),
  get: getOf<Provider>('provider'),
  list: () => post<Provider[] | null>(`${P}/provider/list`, {}),
  save: saveOf('provider'),
  changeStatus: statusOf('provider'),
  remove: deleteOf('provider'),
}

export const proxyApi = {
  page: pageOf<Proxy>('proxy', 100),
  get: getOf<Proxy>('proxy'),
  save: saveOf('proxy'),
  changeStatus: statusOf('proxy'),
  remove: deleteOf('proxy'),
}

export const channelApi = {
  page: pageOf<Channel>('channel', 100),
  get: getOf<Channel>('channel'),
  save: saveOf('channel'),
  changeStatus: statusOf('channel'),
  remove: deleteOf('channel'),
}

export const channelAccountApi = {
  page: pageOf<ChannelAccount>('channel-account', 100),
  get: getOf<ChannelAccount>('channel-account'),
  save: saveOf('channel-account'),
  changeStatus: statusOf('channel-account'),
  remove: deleteOf('channel-account'),
}

export const tokenApi = {
  page: pageOf<AccessToken>('token', 100),
  get: getOf<AccessToken>('token'),
  save: (body: Body) => post<{ success: boolean; token?: string }>(`${P}/token/save`, body),
  changeStatus: statusOf('token'),
  remove: deleteOf('token'),
  reset: (id: string) => post<{ token: string }>(`${P}/token/reset`, { id }),
  raw: (id: string) => get<{ token: string }>(`${P}/token/raw${idQuery(id)}`),
  updateTags: (id: string, tagIds: string[]) => post<boolean>(`${P}/token/update-tags`, { id, tagIds }),
  statistics: (body: Body) => post<TokenStatistics>(`${P}/token/statistics`, body),
}

export const tokenTagApi = {
  list: () => post<TokenTag[] | null>(`${P}/token-tag/list`, {}),
  save: (body: Body) => post<unknown>(`${P}/token-tag/save`, body),
  remove: (id: string) => post<boolean>(`${P}/token-tag/delete`, { ids: [id] }),
  sort: (ids: string[]) => post<boolean>(`${P}/token-tag/sort`, { ids }),
}

export const callLogApi = {
  page: (body?: Body) => post<PageResult<CallLog>>(`${P}/log/page`, body ?? { page: 1, pageSize: 50 }),
}
