// Records of the administration API (IDs travel as decimal strings).

export interface Envelope<T = unknown> {
  code: string
  data: T
  msg: string
}

export interface User {
  id: string
  username: string
  realName?: string
  nickName?: string
  avatar?: string
  sex?: number
  phone?: string
  email?: string
  status?: number
  jobNum?: string
  loginTime?: number
  pwdTime?: number
  createdAt?: number
  updatedAt?: number
  createdBy?: string
  updatedBy?: string
}

export interface SessionUser extends User {
  name: string
}

export type LoginType = 'account' | 'api_token'

export interface LoginResp {
  user: User
  token: string
  refreshToken?: string
  loginType?: string
  expiresAt?: number
}

export interface PageResult<T> {
  total: number
  page: number
  pageSize: number
  records: T[]
}

export interface UserResp extends User {
  roleIds?: string[] | null
}

export interface Role {
  id: string
  name: string
  alias?: string
  remark?: string
  status?: number
  sort?: number
  createdAt?: number
  updatedAt?: number
}

export interface RoleResp extends Role {
  resourceIds?: string[] | null
}

export interface Resource {
  id: string
  pid?: string
  title?: string
  alias?: string
  type?: number
  code?: string
  redirect?: string
  path?: string
  icon?: string
  status?: number
  sort?: number
  component?: string
  color?: string
  hidden: boolean
  parentRoute?: string
  keepAlive: boolean
  query?: string
  createdAt?: number
  updatedAt?: number
}

export interface ResourceTree extends Resource {
  children?: ResourceTree[]
}

export interface MenuMeta {
  title?: string
  icon?: string
  type?: number
  hidden?: boolean
  parentRoute?: string
  order?: number
}

export interface MenuNode {
  name?: string
  path?: string
  redirect?: string
  component?: string
  meta?: MenuMeta
  children?: MenuNode[]
}

export interface MenuResp {
  menus: MenuNode[] | null
  permissions: string[] | null
}

export interface CaptchaResp {
  token: string
  base64Image: string
}

export interface PublicKeyResp {
  uuid: string
  publicKey: string
}
