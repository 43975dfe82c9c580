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

/** The query of a route that names its record by `id`. */
export function idQuery(id: string): string {
  return `?id=${encodeURIComponent(id)}`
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
    const { env } = await readAnswer<LoginResp | null>(res)
    if (!res.ok || env?.code !== '1' || !env.data) return false
    store.setSession(env.data)
    return true
  } catch {
    return false
  }
}

type Body<T> = Partial<Envelope<T>> & { error?: { message?: string } }

interface Answer<T> {
  /** The parsed body when it is a JSON object, else null (a proxy's HTML page, a plain-text 413). */
  env: (Body<T> & { code?: string }) | null
  text: string
}

/** The one reader of an answer's body: it never throws on a body that is not JSON. */
async function readAnswer<T>(res: Response): Promise<Answer<T>> {
  const text = await res.text().catch(() => '')
  let parsed: unknown = null
  try {
    parsed = text ? JSON.parse(text) : null
  } catch {
    parsed = null
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { env: null, text }
  const env = parsed as Body<T>
  return { env: { ...env, code: env.code === undefined || env.code === null ? undefined : String(env.code) }, text }
}

export interface RequestOptions {
  headers?: HeadersInit
  signal?: AbortSignal
}

const isEventStream = (res: Response) => res.ok && (res.headers.get('content-type') ?? '').includes('text/event-stream')

/**
 * Sends one request and settles the session around it: code "2" renews the session and sends
 * once more, a failed renewal or code "3" signs out. A stream that opened is handed back unread.
 */
async function exchange<T>(method: 'GET' | 'POST', path: string, body: unknown, opts: RequestOptions, stream: boolean): Promise<{ res: Response; answer: Answer<T> | null }> {
  for (let retry = true; ; retry = false) {
    const init: RequestInit = { method, headers: buildHeaders(opts.headers, stream), signal: opts.signal }
    if (method === 'POST') init.body = JSON.stringify(body ?? {})
    const res = await fetch(apiUrl(path), init)
    if (stream && isEventStream(res)) return { res, answer: null }
    const answer = await readAnswer<T>(res)
    const code = answer.env?.code
    if (code === '2' && retry && normPath(path) !== REFRESH_PATH) {
      if (await sharedRefresh()) continue
      endSession()
      throw new ApiError(EXPIRED_MESSAGE, '2')
    }
    if (code === '3') endSession()
    return { res, answer }
  }
}

// A short plain-text body (a proxy's "Request Entity Too Large") says more than a generic text;
// an HTML error page does not.
function plainText(text: string): string {
  const t = text.trim()
  if (!t || t.length > 300 || t.startsWith('<')) return ''
  return t
}

async function send<T>(method: 'GET' | 'POST', path: string, body: unknown, opts: RequestOptions): Promise<T> {
  const { res, answer } = await exchange<T>(method, path, body, opts, false)
  const env = answer?.env
  if (res.ok && env?.code === '1') return env.data as T
  if (env) throw new ApiError(env.msg || '请求失败', env.code || res.status)
  const text = plainText(answer?.text ?? '')
  throw new ApiError(text || (res.ok ? '请求失败' : `请求失败 (${res.status})`), res.status)
}

export function get<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  return send<T>('GET', path, undefined, opts)
}

export function post<T = unknown>(path: string, body: unknown = {}, opts: RequestOptions = {}): Promise<T> {
  return send<T>('POST', path, body, opts)
}

async function sendStream(method: 'GET' | 'POST', path: string, body: unknown, signal: AbortSignal | undefined): Promise<Response> {
  const { res, answer } = await exchange(method, path, body, { signal }, true)
  if (!answer) return res
  const env = answer.env
  const message = env?.msg || env?.error?.message || answer.text || `流式请求失败 (${res.status || '无响应'})`
  throw new ApiError(message, env?.code || res.status)
}

export function streamPost(path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  return sendStream('POST', path, body, signal)
}

export function streamGet(path: string, signal?: AbortSignal): Promise<Response> {
  return sendStream('GET', path, undefined, signal)
}

export const http = { get, post, streamPost, streamGet }
