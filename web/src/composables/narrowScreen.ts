import { onBeforeUnmount, ref, type Ref } from 'vue'

/** Below this width the shell and the pages take their phone form (Tailwind's `md`). */
export const NARROW_QUERY = '(max-width: 767.98px)'

/** Whether the window is narrow now, following resizes and rotations. */
export function useNarrowScreen(): Ref<boolean> {
  const mq = typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(NARROW_QUERY) : null
  const narrow = ref(!!mq?.matches)
  const update = (e: MediaQueryListEvent) => (narrow.value = e.matches)
  mq?.addEventListener('change', update)
  onBeforeUnmount(() => mq?.removeEventListener('change', update))
  return narrow
}
