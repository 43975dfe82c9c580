import { get, idQuery, post } from './request'
import type { CaptchaResp, LoginResp, PageResult, PublicKeyResp, Resource, ResourceTree, Role, RoleResp, User, UserResp } from './types'

export const authApi = {
  captcha: (uuid: string) => get<CaptchaResp>(`/captcha?uuid=${encodeURIComponent(uuid)}`),
  publicKey: () => post<PublicKeyResp>('/public-key', {}),
  login: (body: { uuid: string; username: string; password: string; captchaToken: string; captchaCode: string }) => post<LoginResp>('/login', body),
  tokenAuthorize: (body: { token: string; captchaToken: string; captchaCode: string }) => post<LoginResp>('/token-authorize', body),
}

export const userApi = {
  page: (body: Record<string, unknown>) => post<PageResult<User>>('/sys/user/page', body),
  info: () => get<User>('/sys/user/info'),
  get: (id: string) => get<UserResp>(`/sys/user/get${idQuery(id)}`),
  assignSet: (body: Record<string, unknown>) => post<boolean>('/sys/user/assign-set', body),
  update: (body: Record<string, unknown>) => post<boolean>('/sys/user/update', body),
  remove: (id: string) => post<boolean>('/sys/user/delete', { ids: [id] }),
  resetPassword: (id: string, password: string) => post<boolean>('/sys/user/reset-password', { ids: [id], password }),
}

export const roleApi = {
  page: (body: Record<string, unknown>) => post<PageResult<Role>>('/sys/role/page', body),
  list: () => post<Role[] | null>('/sys/role/list', {}),
  get: (id: string) => get<RoleResp>(`/sys/role/get${idQuery(id)}`),
  resourceSet: (body: Record<string, unknown>) => post<boolean>('/sys/role/resource-set', body),
  update: (body: Record<string, unknown>) => post<boolean>('/sys/role/update', body),
  remove: (id: string) => post<boolean>('/sys/role/delete', { ids: [id] }),
}

export const resourceApi = {
  tree: () => post<ResourceTree[] | null>('/sys/resource/list-tree', {}),
  get: (id: string) => get<Resource>(`/sys/resource/get${idQuery(id)}`),
  create: (body: Record<string, unknown>) => post<boolean>('/sys/resource/create', body),
  update: (body: Record<string, unknown>) => post<boolean>('/sys/resource/update', body),
  remove: (id: string) => post<boolean>('/sys/resource/delete', { ids: [id] }),
}
