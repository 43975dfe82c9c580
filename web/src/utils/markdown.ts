// Markdown from outside the system (review reports, agent output) turned into HTML that is safe
// to hand to v-html. That text can be steered by whoever wrote a diff or drives an agent, so it is
// treated as hostile: markdown-it never passes HTML through, and DOMPurify keeps only an allow-list.
import MarkdownIt from 'markdown-it'
import DOMPurify, { type DOMPurify as Purifier } from 'dompurify'

const SAFE_URL = /^(?:https?:|mailto:)/i
const LINK_REL = 'noopener noreferrer nofollow'

/** True for the only link targets the pages open: http, https and mailto. */
export function isSafeLink(url: string): boolean {
  return SAFE_URL.test(url.trim())
}

const md = new MarkdownIt({ html: false, linkify: true })
// Anything else (javascript:, data:, relative paths) stays as the literal text it was written as.
md.validateLink = isSafeLink

// An image would load from wherever the text points, so a report could tell an outside host when
// an administrator reads it; it becomes a link named by its alt text instead.
md.renderer.rules.image = (tokens, idx, options, _env, self) => {
  const token = tokens[idx]
  const src = String(token.attrGet('src') ?? '')
  const alt = String(self.renderInlineAsText(token.children ?? [], options, {}) || src)
  return `<a href="${md.utils.escapeHtml(src)}">${md.utils.escapeHtml(alt)}</a>`
}

let purifier: Purifier | null = null

function getPurifier(): Purifier {
  if (purifier) return purifier
  const p = DOMPurify(window)
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName !== 'A') return
    const href = node.getAttribute('href')
    if (!href || !isSafeLink(href)) {
      node.removeAttribute('href')
      return
    }
    node.setAttribute('target', '_blank')
    node.setAttribute('rel', LINK_REL)
  })
  purifier = p
  return p
}

const ALLOWED_TAGS = [
  'a', 'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 's', 'del', 'code', 'pre',
  'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
]

/** Sanitised HTML for `source`; the only text the pages ever render with v-html. */
export function renderMarkdown(source: string | null | undefined): string {
  if (!source) return ''
  const html = md.render(source)
  return getPurifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'title', 'class', 'start', 'target', 'rel'],
    ALLOWED_URI_REGEXP: SAFE_URL,
  }) as string
}
