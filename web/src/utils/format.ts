function pad(n: number): string {
  return n < 10 ? '0' + n : String(n)
}

/** Local date and 24-hour time, "-" for an empty value. */
export function formatDateTime(ms: number | string | undefined | null): string {
  const n = Number(ms)
  if (!n) return '-'
  const d = new Date(n)
  if (Number.isNaN(d.getTime())) return '-'
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

export function orDash(v: unknown): string {
  if (v === undefined || v === null) return '-'
  const s = String(v).trim()
  return s ? s : '-'
}

export function errorMessage(e: unknown, fallback: string): string {
  if (e && typeof e === 'object' && 'message' in e) {
    const m = String((e as { message: unknown }).message ?? '').trim()
    if (m) return m
  }
  return fallback
}
