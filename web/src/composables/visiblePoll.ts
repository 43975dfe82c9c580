// Runs `tick` every `ms` while the page can be seen: the document is visible and, for a page kept
// alive in a tab, its tab is the active one. A loop, not an interval: the next run waits for the
// previous one to finish, and a hidden page sends nothing.
import { onActivated, onBeforeUnmount, onDeactivated, onMounted } from 'vue'

export function useVisiblePoll(tick: () => unknown, ms: number) {
  let active = true
  let timer: ReturnType<typeof setTimeout> | undefined
  let running = false
  let stopped = false

  const visible = () => active && !stopped && (typeof document === 'undefined' || document.visibilityState === 'visible')

  function schedule() {
    clearTimeout(timer)
    if (visible()) timer = setTimeout(run, ms)
  }
  async function run() {
    if (!visible() || running) return
    running = true
    try {
      await tick()
    } catch {
      // the page shows its own errors; the loop goes on
    } finally {
      running = false
      schedule()
    }
  }
  const onVisibility = () => (visible() ? schedule() : clearTimeout(timer))

  onMounted(() => {
    document.addEventListener('visibilitychange', onVisibility)
    schedule()
  })
  onActivated(() => {
    active = true
    schedule()
  })
  onDeactivated(() => {
    active = false
    clearTimeout(timer)
  })
  onBeforeUnmount(() => {
    stopped = true
    clearTimeout(timer)
    document.removeEventListener('visibilitychange', onVisibility)
  })
}
