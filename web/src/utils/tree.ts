export interface TreeNode {
  id: string
  children?: TreeNode[] | null
}

export interface FlatNode<T> {
  node: T
  depth: number
  parentId: string | null
}

export function flattenTree<T extends TreeNode>(nodes: T[] | null | undefined, depth = 0, parentId: string | null = null, out: FlatNode<T>[] = []): FlatNode<T>[] {
  for (const n of nodes ?? []) {
    out.push({ node: n, depth, parentId })
    flattenTree((n.children ?? []) as T[], depth + 1, n.id, out)
  }
  return out
}

export function descendantIds(node: TreeNode): string[] {
  const out: string[] = []
  const walk = (n: TreeNode) => {
    for (const c of n.children ?? []) {
      out.push(c.id)
      walk(c)
    }
  }
  walk(node)
  return out
}

/**
 * Checking an entry selects it, all its descendants and all its ancestors;
 * unchecking removes it and its descendants and leaves its ancestors.
 */
export function toggleCascade(tree: TreeNode[] | null | undefined, selected: string[], id: string, checked: boolean): string[] {
  const flat = flattenTree(tree)
  const byId = new Map(flat.map((f) => [f.node.id, f]))
  const entry = byId.get(id)
  const set = new Set(selected)
  if (!entry) return [...set]
  const subtree = [id, ...descendantIds(entry.node)]
  if (checked) {
    for (const x of subtree) set.add(x)
    let p = entry.parentId
    while (p) {
      set.add(p)
      p = byId.get(p)?.parentId ?? null
    }
  } else {
    for (const x of subtree) set.delete(x)
  }
  return [...set]
}
