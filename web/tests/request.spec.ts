import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

type Handler = (url: string, init: RequestInit) => Response | Promise<Response>

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

const SESSION = ['dorvex_token', 'dorvex_refreshToken', 'dorvex_userInfo', 'dorvex_loginType', 'dorvex_expiresAt']

async function setup(handler: Handler) {
  localStorage.clear()
  localStorage.setItem('dorvex_token', 'old-access')
  localStorage.setItem('dorvex_refreshToken', 'old-refresh')
  localStorage.setItem('dorvex_userInfo', JSON.stringify({ id: '1', username: 'admin', name: 'admin' }))
  localStorage.setItem('dorvex_loginType', 'account')
  localStorage.setItem('dorvex_expiresAt', '1900000000000')
  setActivePinia(createPinia())
  const calls: { url: string; init: RequestInit }[] = []
  vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init })
    return handler(url, init)
  }))
  const mod = await import('@/api/request')
  const redirect = vi.fn()
  mod.setLoginRedirect(redirect)
  return { ...mod, calls, redirect }
}

const header = (init: RequestInit, name: string) => new Headers(init.headers).get(name)

describe('request client', () => {
  beforeEach(() => vi.unstubAllGlobals())

  it('joins the base and path, sends the token and returns data', async () => {
    const { get, post, calls } = await setup(() => json({ code: '1', data: { ok: 1 }, msg: '操作成功' }))
    expect(await get('/sys/user/info')).toEqual({ ok: 1 })
    await post('sys/role/list', { a: 1 })
    expect(calls[0].url).toBe('./v1/sys/user/info')
    expect(calls[1].url).toBe('./v1/sys/role/list')
    expect(header(calls[0].init, 'accessToken')).toBe('old-access')
    expect(header(calls[1].init, 'Content-Type')).toBe('application/json')
    expect(calls[1].init.body).toBe('{"a":1}')
  })

  it.each([
    [{ code: '0', data: null, msg: '用户名已存在' }, 200, '用户名已存在', '0'],
    [{ code: '0', data: null, msg: '' }, 200, '请求失败', '0'],
    [{ code: '1', data: null, msg: 'x' }, 500, 'x', '1'],
  ])('raises ApiError for %j (HTTP %i)', async (body, status, message, code) => {
    const { post, ApiError } = await setup(() => json(body, status))
    const err = (await post('/sys/x').catch((e) => e)) as InstanceType<typeof ApiError>
    expect(err.name).toBe('ApiError')
    expect(err.message).toBe(message)
    expect(err.code).toBe(code)
  })

  it('three simultaneous expired answers share one refresh and are each retried once', async () => {
    const { post, calls } = await setup((url, init) => {
      if (url.endsWith('/refresh-token')) {
        return json({ code: '1', msg: '', data: { token: 'new-access', refreshToken: 'new-refresh', user: { id: '1', username: 'admin' }, loginType: 'account' } })
      }
      return header(init, 'accessToken') === 'new-access'
        ? json({ code: '1', data: url, msg: '' })
        : json({ code: '2', data: null, msg: 'the token has expired' })
    })
    const results = await Promise.all([post('/a'), post('/b'), post('/c')])
    expect(results).toEqual(['./v1/a', './v1/b', './v1/c'])
    const refreshes = calls.filter((c) => c.url.endsWith('/refresh-token'))
    expect(refreshes).toHaveLength(1)
    expect(header(refreshes[0].init, 'accessToken')).toBeNull()
    expect(JSON.parse(String(refreshes[0].init.body))).toEqual({ refreshToken: 'old-refresh' })
    expect(calls.filter((c) => !c.url.endsWith('/refresh-token'))).toHaveLength(6)
    expect(localStorage.getItem('dorvex_token')).toBe('new-access')
    expect(localStorage.getItem('dorvex_refreshToken')).toBe('new-refresh')
  })

  it('a failed refresh ends the session for all three callers', async () => {
    const { post, calls, redirect } = await setup((url) =>
      url.endsWith('/refresh-token')
        ? json({ code: '3', data: null, msg: '长时间未操作超时' })
        : json({ code: '2', data: null, msg: 'the token has expired' }),
    )
    const errors = (await Promise.all([post('/a'), post('/b'), post('/c')].map((p) => p.catch((e) => e)))) as Error[] & { code: string }[]
    for (const e of errors) {
      expect(e.message).toBe('登录状态已过期，请重新登录')
      expect(e.code).toBe('2')
    }
    expect(calls.filter((c) => c.url.endsWith('/refresh-token'))).toHaveLength(1)
    for (const k of SESSION) expect(localStorage.getItem(k)).toBeNull()
    expect(redirect).toHaveBeenCalled()
  })

  it('a later expiry starts a new refresh; a network error fails it', async () => {
    let n = 0
    const { post, calls } = await setup((url, init) => {
      if (url.endsWith('/refresh-token')) {
        n++
        if (n === 2) throw new TypeError('Failed to fetch')
        return json({ code: '1', msg: '', data: { token: 't' + n, refreshToken: 'r', user: { id: '1', username: 'a' } } })
      }
      return header(init, 'accessToken') === 't1' && url.endsWith('/a')
        ? json({ code: '1', data: 1, msg: '' })
        : json({ code: '2', data: null, msg: 'the token has expired' })
    })
    expect(await post('/a')).toBe(1)
    await expect(post('/b')).rejects.toMatchObject({ message: '登录状态已过期，请重新登录' })
    expect(calls.filter((c) => c.url.endsWith('/refresh-token'))).toHaveLength(2)
  })

  it('code 3 signs out and raises the message', async () => {
    const { post, redirect } = await setup(() => json({ code: '3', data: null, msg: '长时间未操作超时' }))
    await expect(post('/a')).rejects.toMatchObject({ message: '长时间未操作超时', code: '3' })
    expect(localStorage.getItem('dorvex_token')).toBeNull()
    expect(redirect).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['plain-text 413', () => new Response('Request Entity Too Large', { status: 413 }), 'Request Entity Too Large', '413'],
    ["a proxy's HTML page", () => new Response('<html><body>502 Bad Gateway</body></html>', { status: 502 }), '请求失败 (502)', '502'],
    ['empty 500', () => new Response('', { status: 500 }), '请求失败 (500)', '500'],
    ['HTML with status 200', () => new Response('<html>', { status: 200 }), '请求失败', '200'],
  ])('a body that is not an envelope raises a readable error: %s', async (_name, make, message, code) => {
    const { get, redirect } = await setup(make)
    await expect(get('/a')).rejects.toMatchObject({ name: 'ApiError', message, code })
    expect(redirect).not.toHaveBeenCalled()
  })

  it('a stream that meets code 2 is renewed and opened once more', async () => {
    const { streamPost, calls } = await setup((url, init) => {
      if (url.endsWith('/refresh-token')) return json({ code: '1', msg: '', data: { token: 'new-access', refreshToken: 'r', user: { id: '1', username: 'a' } } })
      return header(init, 'accessToken') === 'new-access'
        ? new Response('data: 1\n\n', { headers: { 'Content-Type': 'text/event-stream' } })
        : json({ code: '2', data: null, msg: 'the token has expired' }, 401)
    })
    expect(await (await streamPost('/s', {})).text()).toBe('data: 1\n\n')
    expect(calls.map((c) => c.url)).toEqual(['./v1/s', './v1/refresh-token', './v1/s'])
  })

  it.each([
    ['plain text 502', () => new Response('Bad Gateway from upstream', { status: 502 }), 'Bad Gateway from upstream', '502'],
    ['empty 502', () => new Response('', { status: 502 }), '流式请求失败 (502)', '502'],
    ['error object', () => json({ error: { message: 'model not found' } }, 404), 'model not found', '404'],
    ['envelope', () => json({ code: '0', msg: '权限不足', data: null }), '权限不足', '0'],
  ])('stream failure: %s', async (_name, make, message, code) => {
    const { streamPost } = await setup(make)
    await expect(streamPost('/ai/gateway/chat/stream', {})).rejects.toMatchObject({ name: 'ApiError', message, code })
  })

  it('stream success returns the response and asks for event streams', async () => {
    const { streamGet, calls } = await setup(() => new Response('data: 1\n\n', { status: 200, headers: { 'Content-Type': 'text/event-stream; charset=utf-8' } }))
    const res = await streamGet('/events')
    expect(await res.text()).toBe('data: 1\n\n')
    expect(header(calls[0].init, 'Accept')).toBe('text/event-stream')
  })
})
