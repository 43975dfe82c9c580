// Built-in provider logos: a monogram in the brand's colour, matched from a provider's icon, code or protocol.

export interface BrandPreset {
  id: string
  name: string
  keywords: string[]
  mark: string
  color: string
}

export const BRAND_PRESETS: BrandPreset[] = [
  { id: 'openai', name: 'OpenAI', keywords: ['GPT', 'ChatGPT'], mark: 'AI', color: '#10a37f' },
  { id: 'anthropic', name: 'Anthropic', keywords: ['Claude'], mark: 'A\\', color: '#d97757' },
  { id: 'gemini', name: 'Google Gemini', keywords: ['Google', 'Vertex AI'], mark: 'G', color: '#4285f4' },
  { id: 'xai', name: 'xAI', keywords: ['Grok'], mark: 'xAI', color: '#111827' },
  { id: 'deepseek', name: 'DeepSeek', keywords: ['深度求索'], mark: 'DS', color: '#4d6bfe' },
  { id: 'qwen', name: '通义千问', keywords: ['Qwen', 'DashScope', '阿里云'], mark: 'Qw', color: '#615ced' },
  { id: 'mistral', name: 'Mistral AI', keywords: ['Mixtral'], mark: 'M', color: '#fa520f' },
  { id: 'cohere', name: 'Cohere', keywords: ['Command'], mark: 'Co', color: '#39594d' },
  { id: 'meta', name: 'Meta AI', keywords: ['Llama'], mark: '∞', color: '#0467df' },
  { id: 'azureai', name: 'Azure AI', keywords: ['Microsoft'], mark: 'Az', color: '#0078d4' },
  { id: 'bedrock', name: 'Amazon Bedrock', keywords: ['AWS'], mark: 'aws', color: '#ff9900' },
  { id: 'huggingface', name: 'Hugging Face', keywords: ['Inference'], mark: 'HF', color: '#ffb000' },
  { id: 'groq', name: 'Groq', keywords: ['LPU'], mark: 'gq', color: '#f55036' },
  { id: 'ollama', name: 'Ollama', keywords: ['Local'], mark: 'Ol', color: '#3f3f46' },
  { id: 'nvidia', name: 'NVIDIA NIM', keywords: ['NIM', 'NeMo'], mark: 'NV', color: '#76b900' },
  { id: 'perplexity', name: 'Perplexity', keywords: ['Sonar'], mark: 'Px', color: '#20808d' },
  { id: 'moonshot', name: 'Moonshot AI', keywords: ['Kimi', '月之暗面'], mark: 'K', color: '#16191e' },
  { id: 'zhipu', name: '智谱 AI', keywords: ['GLM', 'BigModel'], mark: 'GLM', color: '#3859ff' },
  { id: 'minimax', name: 'MiniMax', keywords: ['海螺'], mark: 'MM', color: '#e2167e' },
  { id: 'baidu', name: '百度智能云', keywords: ['文心', 'ERNIE'], mark: '文', color: '#2932e1' },
  { id: 'bytedance', name: '火山引擎', keywords: ['豆包', 'ByteDance'], mark: '豆', color: '#1664ff' },
  { id: 'tencent', name: '腾讯云', keywords: ['混元', 'Hunyuan'], mark: '混', color: '#0052d9' },
  { id: 'cloudflare', name: 'Cloudflare AI', keywords: ['Workers AI'], mark: 'CF', color: '#f38020' },
  { id: 'openrouter', name: 'OpenRouter', keywords: ['Router'], mark: 'OR', color: '#6467f2' },
  { id: 'together', name: 'Together AI', keywords: ['Together'], mark: 'T', color: '#0f6fff' },
  { id: 'cerebras', name: 'Cerebras', keywords: ['Inference'], mark: 'Cb', color: '#f05a28' },
  { id: 'replicate', name: 'Replicate', keywords: ['Models'], mark: 'R', color: '#1f1f1f' },
  { id: 'ai21', name: 'AI21 Labs', keywords: ['Jamba'], mark: '21', color: '#e91e63' },
  { id: 'siliconcloud', name: 'SiliconCloud', keywords: ['SiliconFlow', '硅基流动'], mark: 'Si', color: '#7c3aed' },
]

// Tried in this order, both for an exact match and for containment.
const ALIASES: [string, string][] = [
  ['amazon', 'bedrock'],
  ['aliyun', 'qwen'],
  ['alibaba', 'qwen'],
  ['aws', 'bedrock'],
  ['azure', 'azureai'],
  ['chatgpt', 'openai'],
  ['claude', 'anthropic'],
  ['dashscope', 'qwen'],
  ['doubao', 'bytedance'],
  ['ernie', 'baidu'],
  ['glm', 'zhipu'],
  ['google', 'gemini'],
  ['grok', 'xai'],
  ['hunyuan', 'tencent'],
  ['kimi', 'moonshot'],
  ['llama', 'meta'],
  ['microsoft', 'azureai'],
  ['siliconflow', 'siliconcloud'],
  ['vertex', 'gemini'],
  ['wenxin', 'baidu'],
]

const byId = new Map(BRAND_PRESETS.map((p) => [p.id, p]))
const aliasMap = new Map(ALIASES)

export function brandById(id: string | null | undefined): BrandPreset | undefined {
  return byId.get(String(id ?? '').trim().toLowerCase())
}

function resolve(candidate: string): BrandPreset | undefined {
  const v = candidate.trim().toLowerCase().replace(/_/g, '-')
  if (!v) return undefined
  const direct = byId.get(v)
  if (direct) return direct
  const alias = aliasMap.get(v)
  if (alias) return byId.get(alias)
  for (const [a, id] of ALIASES) if (a.length >= 3 && v.includes(a)) return byId.get(id)
  return undefined
}

/** The preset shown for a provider: its stored icon, else its code, else its protocol. */
export function matchBrand(icon?: string | null, code?: string | null, protocol?: string | null): BrandPreset | undefined {
  for (const c of [icon, code, protocol]) {
    const hit = resolve(String(c ?? ''))
    if (hit) return hit
  }
  return undefined
}

export function searchBrands(text: string): BrandPreset[] {
  const q = text.trim().toLowerCase()
  if (!q) return BRAND_PRESETS
  return BRAND_PRESETS.filter((p) => [p.id, p.name, ...p.keywords].some((s) => s.toLowerCase().includes(q)))
}
