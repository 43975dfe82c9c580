/** True for absolute http(s) addresses: the only links the client opens from stored data. */
export function isHttpUrl(value: unknown): boolean {
  if (typeof value !== 'string') return false
  const v = value.trim()
  if (!/^https?:\/\//i.test(v)) return false
  try {
    const u = new URL(v)
    return u.protocol === 'http:' || u.protocol === 'https:'
  } catch {
    return false
  }
}

/** An image source from stored data: http(s), a same-origin path, or the fallback. */
export function safeImageSrc(value: unknown, fallback: string): string {
  if (typeof value !== 'string') return fallback
  const v = value.trim()
  if (!v) return fallback
  if (isHttpUrl(v)) return v
  if (v.startsWith('/') && !v.startsWith('//')) return v
  return fallback
}

export function openExternal(url: string): void {
  if (!isHttpUrl(url)) return
  window.open(url.trim(), '_blank', 'noopener,noreferrer')
}
