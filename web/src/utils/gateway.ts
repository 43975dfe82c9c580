// Rules of the gateway pages that do not depend on a component.
import type { CallLog } from '@/api/gateway'

/**
 * An editor's values: the blank form's fields, each taken from `row` where it
 * has one. Only those fields: an ID or a stored stamp of a record edited
 * before never rides along into the next create.
 */
export function formFrom<T extends object>(blank: T, row?: Partial<T> | null): T {
  const out = { ...blank }
  if (row) {
    for (const k of Object.keys(blank) as (keyof T)[]) {
      const v = row[k]
      if (v !== undefined && v !== null) out[k] = v as T[keyof T]
    }
  }
  return out
}

/** Entries of a comma-separated list, trimmed, blanks dropped, first occurrence kept. */
export function splitList(text: string | null | undefined, existing: string[] = []): string[] {
  const out = [...existing]
  for (const part of String(text ?? '').split(',')) {
    const v = part.trim()
    if (v && !out.includes(v)) out.push(v)
  }
  return out
}

// ---- pricing rules ----

export type PriceUnit = 'perMillion' | 'perToken'

export interface PricingRule {
  model: string
  tokenPriceUnit: PriceUnit
  inputPricePerMTokens: number
  outputPricePerMTokens: number
  cacheReadPricePerMTokens: number
  cacheWritePricePerMTokens: number
  inputImagePricePerImage: number
  outputImagePricePerImage: number
  inputImagePricePerMTokens: number
  outputImagePricePerMTokens: number
}

export const TOKEN_PRICE_FIELDS = [
  'inputPricePerMTokens',
  'outputPricePerMTokens',
  'cacheReadPricePerMTokens',
  'cacheWritePricePerMTokens',
  'inputImagePricePerMTokens',
  'outputImagePricePerMTokens',
] as const
export const PRICE_FIELDS = [...TOKEN_PRICE_FIELDS, 'inputImagePricePerImage', 'outputImagePricePerImage'] as const
export type PriceField = (typeof PRICE_FIELDS)[number]

export function blankRule(model = ''): PricingRule {
  return {
    model,
    tokenPriceUnit: 'perMillion',
    inputPricePerMTokens: 0,
    outputPricePerMTokens: 0,
    cacheReadPricePerMTokens: 0,
    cacheWritePricePerMTokens: 0,
    inputImagePricePerImage: 0,
    outputImagePricePerImage: 0,
    inputImagePricePerMTokens: 0,
    outputImagePricePerMTokens: 0,
  }
}

export function priceNumber(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(String(v ?? '').trim() || NaN)
  return Number.isFinite(n) ? n : 0
}

/** A rule stored without a unit: per token when every positive token price is at most 0.0001. */
export function inferPriceUnit(rule: Partial<Record<PriceField, unknown>>): PriceUnit {
  const positive = TOKEN_PRICE_FIELDS.map((f) => priceNumber(rule[f])).filter((v) => v > 0)
  return positive.length > 0 && positive.every((v) => v <= 0.0001) ? 'perToken' : 'perMillion'
}

/** The stored pricing text as editable rules; unreadable text gives none. */
export function parsePricing(text: string | null | undefined): PricingRule[] {
  let arr: unknown
  try {
    arr = JSON.parse(String(text ?? '').trim() || '[]')
  } catch {
    return []
  }
  if (!Array.isArray(arr)) return []
  return arr
    .filter((r) => r && typeof r === 'object')
    .map((r: Record<string, unknown>) => {
      const rule = blankRule(String(r.model ?? ''))
      for (const f of PRICE_FIELDS) rule[f] = priceNumber(r[f])
      const unit = r.tokenPriceUnit
      rule.tokenPriceUnit = unit === 'perToken' || unit === 'perMillion' ? unit : inferPriceUnit(r)
      return rule
    })
}

/** Checks the rules against the provider's models and gives the text to send, or an error. */
export function serializePricing(rules: PricingRule[], providerModels: string[]): { text: string } | { error: string } {
  const seen = new Set<string>()
  const out: PricingRule[] = []
  for (const r of rules) {
    const model = r.model.trim()
    if (!model || (model !== '*' && !providerModels.includes(model))) return { error: '请选择当前供应商的计价模型' }
    if (seen.has(model)) return { error: `计价模型 ${model} 不能重复` }
    seen.add(model)
    const rule = { ...r, model }
    for (const f of PRICE_FIELDS) rule[f] = priceNumber(r[f])
    out.push(rule)
  }
  return { text: JSON.stringify(out) }
}

// ---- account model mapping ----

export interface MappingRow {
  gateway: string
  upstream: string
}

export function parseMapping(text: string | null | undefined): MappingRow[] {
  try {
    const obj = JSON.parse(String(text ?? '').trim() || '{}')
    if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return []
    return Object.entries(obj).map(([k, v]) => ({ gateway: k, upstream: String(v ?? '') }))
  } catch {
    return []
  }
}

export function serializeMapping(rows: MappingRow[]): { text: string } | { error: string } {
  if (!rows.length) return { error: '请至少添加一个模型映射' }
  const out: Record<string, string> = {}
  for (const r of rows) {
    const g = r.gateway.trim()
    const u = r.upstream.trim()
    if (!g || !u || g in out) return { error: '请完整填写且不要重复网关模型' }
    out[g] = u
  }
  return { text: JSON.stringify(out) }
}

/** The account key column: the mask for short values, else the first 6 and last 4 characters. */
export function maskSecret(v: string | null | undefined): string {
  const s = String(v ?? '')
  if (!s) return '-'
  if (s.length <= 10) return '********'
  return `${s.slice(0, 6)}...${s.slice(-4)}`
}

// ---- date ranges ----

const DAY = 86_400_000

export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate())
}
export function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n)
}
/** "YYYY-MM-DD" of a local date, the value of a date input. */
export function dateInput(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}
export function parseDateInput(s: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s.trim())
  if (!m) return null
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  return Number.isNaN(d.getTime()) ? null : d
}
/** Local whole days from the start of `start` to the last millisecond of `end`. */
export function dayRange(start: Date, end: Date): { startAt: number; endAt: number } {
  return { startAt: startOfDay(start).getTime(), endAt: addDays(startOfDay(end), 1).getTime() - 1 }
}
/** The last `days` whole local days ending today. */
export function lastDays(days: number, now = new Date()): { startAt: number; endAt: number } {
  return dayRange(addDays(now, -(days - 1)), now)
}

/** The overview's range check: two dates, in order, at most 90 calendar days. */
export function overviewRange(start: string, end: string): { startAt: number; endAt: number } | { error: string } {
  const s = parseDateInput(start || '')
  const e = parseDateInput(end || '')
  if (!s || !e) return { error: '请选择完整的开始和结束日期' }
  if (s.getTime() > e.getTime()) return { error: '开始日期不能晚于结束日期' }
  const days = Math.round((Date.UTC(e.getFullYear(), e.getMonth(), e.getDate()) - Date.UTC(s.getFullYear(), s.getMonth(), s.getDate())) / DAY) + 1
  if (days > 90) return { error: '时间范围不能超过 90 天' }
  return dayRange(s, e)
}

// ---- numbers and money ----

export function num(v: unknown): number {
  const n = Number(v)
  return Number.isFinite(n) ? n : 0
}

/** Compact count with at most one decimal: 1.2K, 3.4M, 5B. */
export function compact(v: unknown): string {
  const n = num(v)
  const round = (x: number) => Number(x.toFixed(1))
  // The unit is chosen after rounding, so 999,999 reads "1M", not "1000K".
  for (const [size, unit] of [[1e9, 'B'], [1e6, 'M'], [1e3, 'K']] as const) {
    if (Math.abs(round(n / size)) >= 1) return `${round(n / size)}${unit}`
  }
  return String(round(n))
}

export function grouped(v: unknown): string {
  return num(v).toLocaleString('en-US')
}

/** Dashboard amounts: 2 decimals from one dollar up, else 4. */
export function usdShort(v: unknown): string {
  const n = num(v)
  return '$' + n.toFixed(Math.abs(n) >= 1 ? 2 : 4)
}

export function usd6(v: unknown): string {
  return '$' + num(v).toFixed(6)
}

// ---- call logs ----

type CallFigures = Pick<CallLog, 'costMultiplier' | 'inputImages' | 'outputImages' | 'inputImageTokens' | 'outputImageTokens'>

/** The multiplier a call's cost was charged with; a stored 0 reads as 1, as it was charged. */
export function callMultiplier(l: CallFigures): number {
  return num(l.costMultiplier) || 1
}

/** A call's image counts and image tokens, or an empty text for a call without images. */
export function callImageText(l: CallFigures): string {
  const parts: string[] = []
  if (num(l.inputImages) || num(l.outputImages)) parts.push(`图片 ${num(l.inputImages)}/${num(l.outputImages)}`)
  if (num(l.inputImageTokens) || num(l.outputImageTokens)) parts.push(`图片 Token ${grouped(l.inputImageTokens)}/${grouped(l.outputImageTokens)}`)
  return parts.join(' · ')
}

export function percent(part: unknown, whole: unknown, digits = 1): string {
  const w = num(whole)
  return (w > 0 ? (num(part) / w) * 100 : 0).toFixed(digits)
}

/** Latency from 1000 ms up in seconds with two decimals, else in milliseconds. */
export function latency(ms: unknown): string {
  const n = num(ms)
  return n >= 1000 ? `${(n / 1000).toFixed(2)}s` : `${Math.round(n)}ms`
}

/** At most seven label positions over `count` entries: all up to 7, else first, last and the sixths. */
export function trendLabelIndexes(count: number): number[] {
  if (count <= 7) return Array.from({ length: count }, (_, i) => i)
  const last = count - 1
  const out = new Set<number>([0])
  for (let k = 1; k <= 5; k++) out.add(Math.round((last * k) / 6))
  out.add(last)
  return [...out].sort((a, b) => a - b)
}

// ---- API keys ----

export const BLANK_IP_RULE = '{"enabled":false,"whitelist":[],"blacklist":[]}'
export const BLANK_SPEND_RULE = '{"enabled":false,"fiveHourAmount":0,"dayAmount":0,"sevenDayAmount":0}'

export interface IpRule {
  enabled: boolean
  whitelist: string[]
  blacklist: string[]
}
export interface SpendRule {
  enabled: boolean
  fiveHourAmount: number
  dayAmount: number
  sevenDayAmount: number
}

export function parseIpRule(text: string | null | undefined): IpRule {
  try {
    const o = JSON.parse(String(text ?? '').trim() || '{}')
    return {
      enabled: !!o.enabled,
      whitelist: Array.isArray(o.whitelist) ? o.whitelist.map(String) : [],
      blacklist: Array.isArray(o.blacklist) ? o.blacklist.map(String) : [],
    }
  } catch {
    return { enabled: false, whitelist: [], blacklist: [] }
  }
}

export function parseSpendRule(text: string | null | undefined): SpendRule {
  try {
    const o = JSON.parse(String(text ?? '').trim() || '{}')
    return { enabled: !!o.enabled, fiveHourAmount: num(o.fiveHourAmount), dayAmount: num(o.dayAmount), sevenDayAmount: num(o.sevenDayAmount) }
  } catch {
    return { enabled: false, fiveHourAmount: 0, dayAmount: 0, sevenDayAmount: 0 }
  }
}

/** IP entries typed one per line, or separated by blanks, commas or semicolons; repeats dropped. */
export function splitIpEntries(text: string): string[] {
  const out: string[] = []
  for (const p of text.split(/[\s,;]+/)) {
    const v = p.trim()
    if (v && !out.includes(v)) out.push(v)
  }
  return out
}

/** A key text fit to show: not blank, not masked, not a digest. */
export function validKeyText(t: unknown): t is string {
  return typeof t === 'string' && !!t.trim() && !t.includes('*') && !t.startsWith('sha256:')
}

/** The absolute address of the API base, without a trailing "/". */
export function apiBaseUrl(base: string, pageHref: string): string {
  return new URL(base.replace(/\/*$/, '/'), pageHref).href.replace(/\/+$/, '')
}

export function ccSwitchLink(p: { app: string; name: string; endpoint: string; apiKey: string; model?: string; notes?: string }): string {
  const q = new URLSearchParams()
  q.set('resource', 'provider')
  q.set('app', p.app)
  q.set('name', p.name)
  q.set('endpoint', p.endpoint)
  q.set('apiKey', p.apiKey)
  if (p.model) q.set('model', p.model)
  if (p.notes) q.set('notes', p.notes)
  return 'ccswitch://v1/import?' + q.toString()
}

export function connectionInfo(key: string, url: string): string {
  return JSON.stringify({ _type: 'dorvex_channel_conn', key, url })
}

/**
 * A ready call for a new key, from the same address as the connection information: a curl of the
 * OpenAI chat route on the API base, and the base URLs the two SDKs take (the Anthropic SDK adds
 * "/v1/messages" itself, so it gets the address above the API base).
 */
export function connectionExample(key: string, url: string, model: string): { curl: string; openaiBaseUrl: string; anthropicBaseUrl: string } {
  const body = JSON.stringify({ model, messages: [{ role: 'user', content: 'Hello' }] })
  const curl = [`curl ${url}/chat/completions`, `  -H "Authorization: Bearer ${key}"`, '  -H "Content-Type: application/json"', `  -d '${body}'`].join(' \\\n')
  return { curl, openaiBaseUrl: url, anthropicBaseUrl: url.replace(/\/v1$/, '') }
}

/** Copies text, falling back to a hidden text area where the clipboard API is refused. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text)
      return true
    }
  } catch {
    // fall through to the selection copy
  }
  try {
    const el = document.createElement('textarea')
    el.value = text
    el.setAttribute('readonly', '')
    el.style.position = 'fixed'
    el.style.opacity = '0'
    document.body.appendChild(el)
    el.select()
    const ok = document.execCommand('copy')
    el.remove()
    return ok
  } catch {
    return false
  }
}
