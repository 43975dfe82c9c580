import { describe, expect, it } from 'vitest'
import { canRetry, eventTypeLabel, isWebAddress, parseFindings, taskStatusLabel } from '@/utils/codeReview'

describe('code review readings', () => {
  it.each([
    ['push', 'github', 'Push'],
    ['pull_request', 'github', 'Pull Request'],
    ['pull_request', 'gitee', 'Pull Request'],
    // the stored word is the same for a GitLab merge request
    ['pull_request', 'gitlab', 'Merge Request'],
  ])('event %s from %s reads %s', (eventType, provider, label) => {
    expect(eventTypeLabel({ eventType, provider })).toBe(label)
  })

  it('labels the five statuses and offers a retry for failed and ignored only', () => {
    const words = ['queued', 'running', 'succeeded', 'failed', 'ignored']
    expect(words.map(taskStatusLabel)).toEqual(['等待执行', '执行中', '已完成', '失败', '已忽略'])
    expect(words.filter(canRetry)).toEqual(['failed', 'ignored'])
  })

  it.each([
    ['[{"severity":"high","file":"a.go","line":3,"category":"bug","title":"t","description":"d","suggestion":"s"}]', 1],
    ['[]', 0],
    ['', 0],
    ['not json', 0],
    ['{"severity":"high"}', 0],
    ['[1, null, "x", {"title":"kept"}]', 1],
  ])('findings %s give %i', (text, n) => {
    expect(parseFindings(text)).toHaveLength(n)
  })

  it.each([
    ['https://git.example.com/r.git', true],
    ['http://git.example.com/r', true],
    ['javascript:alert(1)', false],
    ['git@github.com:o/r.git', false],
    ['HTTPS://x', false],
    ['', false],
  ])('%s is a link: %s', (url, link) => {
    expect(isWebAddress(url)).toBe(link)
  })
})
