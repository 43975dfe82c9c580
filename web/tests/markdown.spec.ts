// @vitest-environment jsdom
// (DOMPurify walks the tree with a NodeIterator, which happy-dom does not implement fully.)
import { describe, expect, it } from 'vitest'
import { renderMarkdown } from '@/utils/markdown'

function dom(source: string): HTMLElement {
  const div = document.createElement('div')
  div.innerHTML = renderMarkdown(source)
  return div
}

describe('markdown sanitiser', () => {
  it.each([
    ['script tag', '<script>alert(1)</script>'],
    ['img onerror', '<img src=x onerror=alert(1)>'],
    ['javascript link', '[x](javascript:alert(1))'],
    ['mixed-case javascript link', '[x](JaVaScRiPt:alert(1))'],
    ['entity-encoded javascript link', '[x](&#106;avascript:alert(1))'],
    ['data link', '[x](data:text/html,<script>alert(1)</script>)'],
    ['inline html', 'text <b onmouseover="alert(1)">bold</b> <a href="javascript:alert(1)">a</a>'],
    ['block html', '<div onclick="alert(1)">\n<iframe src="https://evil.test"></iframe>\n</div>'],
    ['svg onload', '<svg onload=alert(1)><circle/></svg>'],
    ['remote image', '![a](https://evil.test/p.png)'],
    ['javascript image', '![a](javascript:alert(1))'],
    ['autolink', '<javascript:alert(1)>'],
    ['hostile table', '| a | b |\n|---|---|\n| <img src=x onerror=alert(1)> | [x](javascript:alert(1)) |'],
  ])('%s stays inert', (_name, source) => {
    const el = dom(source)
    expect(el.querySelector('script, img, svg, iframe, div, b')).toBeNull()
    for (const node of el.querySelectorAll('*')) {
      for (const attr of node.attributes) expect(attr.name.startsWith('on'), `${node.tagName} ${attr.name}`).toBe(false)
    }
    for (const a of el.querySelectorAll('a[href]')) expect(a.getAttribute('href')).toMatch(/^(https?:|mailto:)/)
  })

  it('turns an image into a link named by its alt text', () => {
    const a = dom('![a chart](https://evil.test/p.png)').querySelector('a')!
    expect(a.textContent).toBe('a chart')
    expect(a.getAttribute('href')).toBe('https://evil.test/p.png')
    expect(a.getAttribute('target')).toBe('_blank')
  })

  it.each([
    ['[site](https://example.com)', 'https://example.com'],
    ['[site](http://example.com)', 'http://example.com'],
    ['see https://example.com/x', 'https://example.com/x'],
    ['mail a@example.com', 'mailto:a@example.com'],
  ])('links %s in a new window without referrer', (source, href) => {
    const a = dom(source).querySelector('a')!
    expect(a.getAttribute('href')).toBe(href)
    expect(a.getAttribute('target')).toBe('_blank')
    expect(a.getAttribute('rel')).toBe('noopener noreferrer nofollow')
  })

  it('keeps a relative or unknown-scheme link as text', () => {
    const el = dom('[x](/admin) [y](ftp://h/f)')
    expect(el.querySelector('a')).toBeNull()
    expect(el.textContent).toContain('[x](/admin)')
  })

  it('renders headings, lists, code fences and tables', () => {
    const el = dom('# Title\n\n- one\n- two\n\n1. first\n\n```ts\nconst a = 1 < 2\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n')
    expect(el.querySelector('h1')?.textContent).toBe('Title')
    expect(el.querySelectorAll('ul li')).toHaveLength(2)
    expect(el.querySelector('ol li')?.textContent).toBe('first')
    expect(el.querySelector('pre code')?.textContent).toBe('const a = 1 < 2\n')
    expect(el.querySelectorAll('table td')).toHaveLength(2)
  })

  it('gives nothing for an empty text', () => {
    expect(renderMarkdown('')).toBe('')
    expect(renderMarkdown(null)).toBe('')
  })
})
