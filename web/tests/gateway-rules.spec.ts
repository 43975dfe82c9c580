import { describe, expect, it } from 'vitest'
import {
  apiBaseUrl,
  ccSwitchLink,
  compact,
  connectionInfo,
  formFrom,
  inferPriceUnit,
  maskSecret,
  overviewRange,
  parseMapping,
  parsePricing,
  serializeMapping,
  serializePricing,
  splitList,
  trendLabelIndexes,
  validKeyText,
} from '@/utils/gateway'
import { matchBrand, searchBrands } from '@/utils/providerBrands'

describe('pricing rules', () => {
  it.each([
    [{ inputPricePerMTokens: 0.000002, outputPricePerMTokens: 0.0001 }, 'perToken'],
    [{ inputPricePerMTokens: 0.000002, outputPricePerMTokens: 0.00011 }, 'perMillion'],
    [{ inputPricePerMTokens: 2.5, outputPricePerMTokens: 10 }, 'perMillion'],
    [{}, 'perMillion'],
    // image prices per image never decide the unit
    [{ cacheReadPricePerMTokens: 0.00005, inputImagePricePerImage: 3 }, 'perToken'],
    [{ inputPricePerMTokens: '0.00003', outputPricePerMTokens: 'x' }, 'perToken'],
  ])('infers the unit of %j as %s', (rule, unit) => {
    expect(inferPriceUnit(rule as never)).toBe(unit)
  })

  it('writes every unit out when an untouched channel is saved again', () => {
    const stored = '[{"model":"gpt-4o","inputPricePerMTokens":2.5,"outputPricePerMTokens":10},{"model":"*","inputPricePerMTokens":0.000001,"tokenPriceUnit":""}]'
    const rules = parsePricing(stored)
    expect(rules.map((r) => r.tokenPriceUnit)).toEqual(['perMillion', 'perToken'])
    const out = serializePricing(rules, ['gpt-4o'])
    expect('text' in out && JSON.parse(out.text)).toEqual([
      expect.objectContaining({ model: 'gpt-4o', tokenPriceUnit: 'perMillion', inputPricePerMTokens: 2.5, outputPricePerMTokens: 10, cacheReadPricePerMTokens: 0 }),
      expect.objectContaining({ model: '*', tokenPriceUnit: 'perToken', inputPricePerMTokens: 0.000001 }),
    ])
  })

  it('keeps an explicit unit and gives no rules for unreadable text', () => {
    expect(parsePricing('[{"model":"a","tokenPriceUnit":"perMillion","inputPricePerMTokens":0.00001}]')[0].tokenPriceUnit).toBe('perMillion')
    expect(parsePricing('not json')).toEqual([])
    expect(parsePricing('{"model":"a"}')).toEqual([])
  })

  it('checks the models before saving', () => {
    const [a, b] = parsePricing('[{"model":" gpt-4o "},{"model":"gpt-4o"}]')
    expect(serializePricing([a, b], ['gpt-4o'])).toEqual({ error: '计价模型 gpt-4o 不能重复' })
    expect(serializePricing([a], ['o1'])).toEqual({ error: '请选择当前供应商的计价模型' })
    expect(serializePricing(parsePricing('[{"model":""}]'), ['o1'])).toEqual({ error: '请选择当前供应商的计价模型' })
    // "*" is accepted whatever the provider offers
    expect('text' in serializePricing(parsePricing('[{"model":"*"}]'), [])).toBe(true)
  })
})

describe('provider brand matching', () => {
  it.each([
    ['', 'my-claude-relay', 'openai', 'anthropic'],
    ['DASHSCOPE', 'x', 'custom', 'qwen'],
    ['', 'Azure_OpenAI', 'openai', 'azureai'],
    ['', 'internal', 'grok', 'xai'],
    ['', 'corp-gpt', 'custom', undefined],
    ['deepseek', 'openai', 'openai', 'deepseek'],
    ['unknown', 'kimi', 'openai', 'moonshot'],
    // aliases of fewer than three letters never match by containment; "aws" does
    ['', 'my-aws-gateway', 'custom', 'bedrock'],
  ])('icon %j, code %j, protocol %j shows %s', (icon, code, protocol, id) => {
    expect(matchBrand(icon, code, protocol)?.id).toBe(id)
  })

  it('searches ids, names and keywords without regard to case', () => {
    expect(searchBrands('claude').map((p) => p.id)).toEqual(['anthropic'])
    expect(searchBrands('硅基').map((p) => p.id)).toEqual(['siliconcloud'])
    expect(searchBrands('INFERENCE').map((p) => p.id)).toEqual(['huggingface', 'cerebras'])
    expect(searchBrands('zzz')).toEqual([])
    expect(searchBrands('').length).toBe(29)
  })
})

describe('overview range', () => {
  it('accepts 90 whole local days and refuses 91', () => {
    const r = overviewRange('2026-01-01', '2026-03-31')
    expect(r).toEqual({ startAt: new Date(2026, 0, 1).getTime(), endAt: new Date(2026, 3, 1).getTime() - 1 })
    expect(overviewRange('2025-12-31', '2026-03-31')).toEqual({ error: '时间范围不能超过 90 天' })
  })

  it('refuses missing and reversed dates', () => {
    expect(overviewRange('', '2026-01-02')).toEqual({ error: '请选择完整的开始和结束日期' })
    expect(overviewRange('2026-01-03', '2026-01-02')).toEqual({ error: '开始日期不能晚于结束日期' })
    expect(overviewRange('2026-01-02', '2026-01-02')).toEqual({ startAt: new Date(2026, 0, 2).getTime(), endAt: new Date(2026, 0, 3).getTime() - 1 })
  })

  it('shows at most seven trend labels', () => {
    expect(trendLabelIndexes(5)).toEqual([0, 1, 2, 3, 4])
    expect(trendLabelIndexes(30)).toEqual([0, 5, 10, 15, 19, 24, 29])
  })
})

describe('lists, masks and key hand-over', () => {
  it('turns pasted text into distinct chips in first order', () => {
    expect(splitList(' gpt-4o, o1 ,,gpt-4o , o3-mini', ['o1'])).toEqual(['o1', 'gpt-4o', 'o3-mini'])
  })

  it('masks account keys', () => {
    expect(maskSecret('')).toBe('-')
    expect(maskSecret('********')).toBe('********')
    expect(maskSecret('0123456789')).toBe('********')
    expect(maskSecret('sk-abcdefghijkl1234')).toBe('sk-abc...1234')
  })

  it('reads and checks account mappings', () => {
    expect(parseMapping('{"gpt-4o":"gpt-4o-2024"}')).toEqual([{ gateway: 'gpt-4o', upstream: 'gpt-4o-2024' }])
    expect(parseMapping('broken')).toEqual([])
    expect(serializeMapping([])).toEqual({ error: '请至少添加一个模型映射' })
    expect(serializeMapping([{ gateway: 'a', upstream: ' ' }])).toEqual({ error: '请完整填写且不要重复网关模型' })
    expect(serializeMapping([{ gateway: 'a', upstream: 'x' }, { gateway: ' a ', upstream: 'y' }])).toEqual({ error: '请完整填写且不要重复网关模型' })
    expect(serializeMapping([{ gateway: ' a ', upstream: ' x ' }])).toEqual({ text: '{"a":"x"}' })
  })

  it('refuses key texts that are blank, masked or digests', () => {
    expect([validKeyText(''), validKeyText('sk-****'), validKeyText('sha256:ab'), validKeyText(undefined), validKeyText('sk-abc')]).toEqual([false, false, false, false, true])
  })

  it('builds the import link and the connection object from the absolute API base', () => {
    const endpoint = apiBaseUrl('./v1', 'https://gw.example.com/console/#/ai-gateway/tokens')
    expect(endpoint).toBe('https://gw.example.com/console/v1')
    const link = ccSwitchLink({ app: 'claude', name: '研发 key', endpoint, apiKey: 'sk-a+b', model: 'gpt-4o', notes: '' })
    expect(link.startsWith('ccswitch://v1/import?')).toBe(true)
    const q = new URLSearchParams(link.split('?')[1])
    expect([...q.keys()]).toEqual(['resource', 'app', 'name', 'endpoint', 'apiKey', 'model'])
    expect(q.get('apiKey')).toBe('sk-a+b')
    expect(q.get('name')).toBe('研发 key')
    expect(JSON.parse(connectionInfo('sk-x', endpoint))).toEqual({ _type: 'dorvex_channel_conn', key: 'sk-x', url: endpoint })
    expect(connectionInfo('k', 'u')).toBe('{"_type":"dorvex_channel_conn","key":"k","url":"u"}')
  })
})

describe('figures and editor forms', () => {
  it('compact counts pick their unit after rounding', () => {
    const cases: [number, string][] = [
      [0, '0'], [950, '950'], [999.96, '1K'], [1500, '1.5K'], [999_999, '1M'],
      [12_345_678, '12.3M'], [999_960_000, '1B'], [-2500, '-2.5K'], [3.14159, '3.1'],
    ]
    for (const [n, text] of cases) expect(compact(n), String(n)).toBe(text)
  })

  it('an editor form takes only its own fields from the row', () => {
    const blank = () => ({ name: '', port: 8080, password: '' })
    const edited = { id: '201', name: 'hk', port: 3128, password: '********', createdAt: 1 }
    expect(formFrom(blank(), edited)).toEqual({ name: 'hk', port: 3128, password: '********' })
    expect(formFrom(blank(), null)).toEqual(blank())
    expect(formFrom(blank(), { name: null } as never)).toEqual(blank())
  })
})
