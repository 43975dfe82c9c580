import { describe, expect, it } from 'vitest'
import { flattenTree, toggleCascade } from '@/utils/tree'

const tree = [
  { id: 'a', children: [{ id: 'a1', children: [{ id: 'a1x' }, { id: 'a1y' }] }, { id: 'a2' }] },
  { id: 'b' },
]

describe('role permission tree', () => {
  it('flattens with depth', () => {
    expect(flattenTree(tree).map((f) => `${f.node.id}:${f.depth}`)).toEqual(['a:0', 'a1:1', 'a1x:2', 'a1y:2', 'a2:1', 'b:0'])
  })

  it.each([
    ['check a leaf adds its ancestors', [], 'a1x', true, ['a', 'a1', 'a1x']],
    ['check a middle node adds descendants and ancestors', ['b'], 'a1', true, ['a', 'a1', 'a1x', 'a1y', 'b']],
    ['uncheck removes descendants, keeps ancestors', ['a', 'a1', 'a1x', 'a1y', 'a2'], 'a1', false, ['a', 'a2']],
    ['uncheck a root removes everything below', ['a', 'a1', 'a1x', 'a2', 'b'], 'a', false, ['b']],
  ])('%s', (_n, selected, id, checked, expected) => {
    expect(toggleCascade(tree, selected as string[], id as string, checked as boolean).sort()).toEqual(expected)
  })
})
