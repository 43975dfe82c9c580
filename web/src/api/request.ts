import { useUserStore } from '@/stores/user'
import type { Envelope, LoginResp } from './types'

export const API_BASE = './v1'
const REFRESH_PATH = '/refresh-token'
const EXPIRED_MESSAGE = '登录状态已过期，请重新登录'

export class ApiError extends Error {
  code: string
  constructor(message: string, code: string | number = '0') {
    super(message)
    this.name = 'ApiError'
    this.code = String(code)
  }
}

export function apiUrl(path: string): string {
  return API_BASE.replace(/\/+$/, '') + '/' + path.replace(/^\/+/, '')
}

function normPath(path: string): string {
  return '/' + path.replace(/^\/+/, '').split('?')[0].replace(/\/+$/, '')
}

// Where the client goes when the session ends; the router replaces it at start-up.
let toLogin: () => void = () => {
  if (typeof window !== 'undefined') window.location.hash = '#/login'
}
export function setLoginRedirect(fn: () => void) {
  toLogin = fn
}

function endSession() {
  useUserStore().logout()
  toLogin()
}

function buildHeaders(extra?: HeadersInit, stream = false): Headers {
  const headers = new Headers(extra)
  if (!headers.has('Content-Type')) headers.set('Content-Type', 'application/json')
  const token = useUserStore().token
  if (token) headers.set('accessToken', token)
  if (stream) headers.set('Accept', 'text/event-stream')
  return headers
}

let refreshing: Promise<boolean> | null = null

/** Renews the session once for every caller that meets an expired token meanwhile. */
export function sharedRefresh(): Promise<boolean> {
  if (!refreshing) {
    refreshing = doRefresh().finally(() => {
      refreshing = null
    })
  }
  return refreshing
}

async function doRefresh(): Promise<boolean> {
  const store = useUserStore()
  const refreshToken = store.refreshToken
  if (!refreshToken) return false
  try {
    const res = await fetch(apiUrl(REFRESH_PATH), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refreshToken }),
    })
    if (!res.ok) return false
    const env = (await res.json()) as Envelope<LoginResp | null>
    if (String(env?.code) !== '1' || !env.data) return false
    store.setSession(env.data)
    return true
  } catch {
    return false
  }
}

export interface RequestOptions {
  headers?: HeadersInit
  signal?: AbortSignal
}

async function send<T>(method: 'GET' | 'POST', path: string, body: unknown, opts: RequestOptions, retry: boolean): Promise<T> {
  const init: RequestInit = { method, headers: buildHeaders(opts.headers), signal: opts.signal }
  if (method === 'POST') init.body = JSON.stringify(body ?? {})
  const res = await fetch(apiUrl(path), init)
  const env = (await res.json()) as Envelope<T>
  const code = String(env?.code ?? '')

  if (code === '2' && retry && normPath(path) !== REFRESH_PATH) {
    if (await sharedRefresh()) return send<T>(method, path, body, opts, false)
    endSession()
    throw new ApiError(EXPIRED_MESSAGE, '2')
  }
  if (code === '3') endSession()
  if (!res.ok || code !== '1') throw new ApiError(env?.msg || '请求失败', code || res.status)
  return env.data
}

export function get<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  return send<T>('GET', path, undefined, opts, true)
}

export function post<T = unknown>(path: string, body: unknown = {}, opts: RequestOptions = {}): Promise<T> {
  return send<T>('POST', path, body, opts, true)
}

async function sendStream(method: 'GET' | 'POST', path: string, body: unknown, signal: AbortSignal | undefined, retry: boolean): Promise<Response> {
  const init: RequestInit = { method, headers: buildHeaders(undefined, true), signal }
  if (method === 'POST') init.body = JSON.stringify(body ?? {})
  const res = await fetch(apiUrl(path), init)
  const type = res.headers.get('content-type') ?? ''
  if (res.ok && type.includes('text/event-stream')) return res

  const text = await res.text().catch(() => '')
  let env: Partial<Envelope> & { error?: { message?: string } } | null = null
  try {
    env = text ? JSON.parse(text) : null
  } catch {
    env = null
  }
  const code = env && typeof env === 'object' && env.code !== undefined ? String(env.code) : ''
  if (env && typeof env === 'object') {
    if (code === '2' && retry) {
      if (await sharedRefresh()) return sendStream(method, path, body, signal, false)
      endSession()
      throw new ApiError(EXPIRED_MESSAGE, '2')
    }
    if (code === '3') endSession()
  }
  const message =
    (env && typeof env === 'object' && (env.msg || env.error?.message)) ||
    text ||
    `流式请求失败 (${res.status || '无响应'})`
  throw new ApiError(message, code || res.status)
}

export function streamPost(path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  return sendStream('POST', path, body, signal, true)
}

export function streamGet(path: string, signal?: AbortSignal): Promise<Response> {
  return sendStream('GET', path, undefined, signal, true)
}

export const http = { get, post, streamPost, streamGet }
