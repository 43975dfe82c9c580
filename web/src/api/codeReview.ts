// Request helpers of the code review administration routes under "/ai-applications/code-review/".
import { get, idQuery, post } from './request'
import type { PageResult } from './types'

type Body = Record<string, unknown>

export type ReviewProvider = 'github' | 'gitlab' | 'gitee'
export type TaskStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'ignored'
export type PushChannelType = 'wecom_robot' | 'dingtalk_robot' | 'wechat_bot'

export interface PushChannelView {
  id?: string
  projectId?: string
  type: PushChannelType
  name: string
  enabled: boolean
  config: Record<string, string>
  secretConfigured?: boolean
}

export interface ReviewProject {
  id?: string
  name: string
  provider: ReviewProvider
  repositoryUrl: string
  defaultBranch: string
  webhookKey?: string
  accessTokenId: string
  model: string
  reviewPrompt: string
  branchPattern: string
  ignorePatterns: string
  pushEnabled: boolean
  pullRequestEnabled: boolean
  status: number
  remark: string
  pushChannels?: PushChannelView[]
  createdAt?: number
  updatedAt?: number
}

export interface ProjectSaveResult {
  project: ReviewProject
  webhookUrl: string
  webhookSecret?: string
}

export interface ReviewTask {
  id: string
  projectId: string
  eventKey: string
  eventType: string
  provider: string
  repositoryName: string
  repositoryUrl: string
  ref: string
  baseSha: string
  headSha: string
  author: string
  title: string
  status: TaskStatus
  attempt: number
  changedFiles: number
  additions: number
  deletions: number
  riskLevel: string
  summary: string
  report: string
  findings: string
  diffTruncated: boolean
  errorMessage: string
  startedAt: number
  finishedAt: number
  createdAt?: number
}

export interface Finding {
  severity: string
  file: string
  line: number
  category: string
  title: string
  description: string
  suggestion: string
}

export interface PushChannelRequest {
  id?: string
  type: PushChannelType
  name: string
  enabled: boolean
  config: Record<string, string>
}

const P = '/ai-applications/code-review'

export const reviewProjectApi = {
  page: (body?: Body) => post<PageResult<ReviewProject>>(`${P}/project/page`, body ?? { page: 1, pageSize: 100 }),
  get: (id: string) => get<ReviewProject>(`${P}/project/get${idQuery(id)}`),
  save: (body: Body) => post<ProjectSaveResult>(`${P}/project/save`, body),
  remove: (id: string) => post<boolean>(`${P}/project/delete`, { ids: [id] }),
  pushChannels: (id: string) => get<PushChannelView[] | null>(`${P}/project/push-channels${idQuery(id)}`),
  savePushChannels: (projectId: string, channels: PushChannelRequest[]) =>
    post<{ channels: PushChannelView[] | null }>(`${P}/project/push-channels`, { projectId, channels }),
  testPushChannel: (projectId: string, channel: PushChannelRequest) => post<boolean>(`${P}/project/push-channels/test`, { projectId, channel }),
}

export const reviewTaskApi = {
  page: (body: Body) => post<PageResult<ReviewTask>>(`${P}/task/page`, body),
  get: (id: string) => get<ReviewTask>(`${P}/task/get${idQuery(id)}`),
  retry: (id: string) => post<boolean>(`${P}/task/retry`, { id }),
}
