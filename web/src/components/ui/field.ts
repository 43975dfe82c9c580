import { computed, inject, nextTick, onBeforeUnmount, provide, reactive, useId, watch, type ComputedRef, type InjectionKey, type Ref } from 'vue'

// A form field's label names its first control: the control claims the field's id, and the label
// points at it only once one did, so a field without a control has no dangling "for". A control
// gives its claim back as it goes, so the one shown in its place (a v-if / v-else pair) is named.
// The field's error marks that control (aria-invalid, outlined) and is read out with it
// (aria-describedby).
interface FieldSlot {
  id: string
  claimed: boolean
  error: string
}

const FIELD: InjectionKey<FieldSlot> = Symbol('form-field')

export function provideField(error?: () => string | undefined): FieldSlot {
  const slot = reactive({ id: `field-${useId()}`, claimed: false, error: computed(() => error?.() ?? '') }) as FieldSlot
  provide(FIELD, slot)
  return slot
}

/** How a field's error shows on what stands for its input. */
interface Marked {
  invalid: ComputedRef<boolean>
  /** The error's id while there is one, for aria-describedby. */
  describedBy: ComputedRef<string | undefined>
}

function markedBy(slot: FieldSlot | null, mine: boolean): Marked {
  const invalid = computed(() => mine && !!slot?.error)
  return { invalid, describedBy: computed(() => (invalid.value ? `${slot!.id}-error` : undefined)) }
}

export interface FieldControl extends Marked {
  /** The id a control takes, or undefined outside a field or after the field's first control. */
  id: string | undefined
}

export function claimField(): FieldControl {
  const slot = inject(FIELD, null)
  const mine = !!slot && !slot.claimed
  if (slot && mine) {
    slot.claimed = true
    onBeforeUnmount(() => (slot.claimed = false))
  }
  return { id: mine ? slot!.id : undefined, ...markedBy(slot, mine) }
}

export interface FieldGroup extends Marked {
  /** The field's label, which names the group. */
  labelledBy: string | undefined
}

/**
 * A set of controls that is the field's input as a whole (chips to pick, rows to fill): named by
 * the field's label, marked by its error. It takes no id, so the label keeps no "for".
 */
export function fieldGroup(): FieldGroup {
  const slot = inject(FIELD, null)
  return { labelledBy: slot ? `${slot.id}-label` : undefined, ...markedBy(slot, !!slot) }
}

/** A field's own words, or nothing when that field is fine. */
export type Marks<K extends string> = Partial<Record<K, string | false | null | undefined>>

/**
 * A refusal and the fields it is about. The same table serves the server's refusal and the check
 * the editor makes before sending, so both mark the same fields with the same words.
 */
export interface Refusal<K extends string> {
  /** The refusal's whole text, or a pattern for one that carries a value or comes from the database. */
  text: string | RegExp
  /**
   * Each named field with its own words; a function where the form tells which (the empty ones),
   * or where the refusal's own text already names one field and says what is wrong with it.
   */
  marks: Marks<K> | ((message: string) => Marks<K>)
}

/** One of an editor's own checks that refused: a text of its refusal table, or fields with their words. */
export type OwnRefusal<K extends string> = string | Marks<K> | false | null | undefined

export interface FieldErrorOptions<K extends string> {
  refusals?: Refusal<K>[]
  /** The form-level message: when it is a refusal of the table, its fields are marked. */
  error?: () => string | undefined
  /** Where the first marked control is looked for (the document when none is given). */
  root?: Ref<HTMLElement | null>
}

/** Field messages keyed by field name, for a form whose checks and refusals name the field they are about. */
export function useFieldErrors<K extends string>(opts: FieldErrorOptions<K> = {}) {
  const errors = reactive({}) as Partial<Record<K, string>>
  // The box text of the last own check: when it comes back through `error` it must not narrow the
  // marks to its own fields.
  let checked = ''
  function clear(field?: K) {
    if (field) delete errors[field]
    else {
      for (const k of Object.keys(errors)) delete errors[k as K]
      checked = ''
    }
  }
  /** Marks the fields given their words (clearing the others) and focuses the first marked control. */
  function mark(marks: Marks<K>, root = opts.root?.value): boolean {
    clear()
    for (const [k, words] of Object.entries(marks)) if (words) errors[k as K] = words as string
    const any = Object.keys(errors).length > 0
    if (any) void focusFirstInvalid(root)
    return any
  }
  function marksOf(message: string): Marks<K> | undefined {
    const r = opts.refusals?.find((x) => (typeof x.text === 'string' ? x.text === message : x.text.test(message)))
    if (!r) return undefined
    return typeof r.marks === 'function' ? r.marks(message) : r.marks
  }
  /** Marks the fields a refusal's text names; false when the table does not know the text. */
  function refuse(message: string | undefined): boolean {
    const marks = message ? marksOf(message) : undefined
    return !!marks && mark(marks)
  }
  /**
   * The editor's own checks, all at once, so one refused save tells of every field: marks each
   * field any of them refuses (an earlier check's words win) and focuses the first. `text` is the
   * first refused text of the table, for the form's box ('' when only fields were given).
   */
  function check(refused: OwnRefusal<K>[]): { refused: boolean; text: string } {
    const marks: Marks<K> = {}
    let text = ''
    for (const r of refused) {
      if (!r) continue
      if (typeof r === 'string') text ||= r
      const own = typeof r === 'string' ? (marksOf(r) ?? {}) : r
      for (const [k, words] of Object.entries(own)) if (words && !marks[k as K]) marks[k as K] = words as string
    }
    const any = mark(marks)
    checked = text
    return { refused: any || !!text, text }
  }
  if (opts.error)
    watch(opts.error, (m) => {
      if (!m || m !== checked) refuse(m)
    })
  return {
    errors,
    mark,
    refuse,
    check,
    /** Marks one field (clearing the others) and focuses it. */
    fail(field: K, message: string, root?: HTMLElement | null) {
      mark({ [field]: message } as Marks<K>, root ?? opts.root?.value)
    },
    clear,
  }
}

/**
 * Focuses the first control marked invalid inside `root` (the document when none is given) and
 * brings its whole field, label included, into view: a bare focus scrolls only the control itself.
 */
export async function focusFirstInvalid(root?: HTMLElement | null) {
  await nextTick()
  const el = (root ?? document).querySelector<HTMLElement>('[aria-invalid="true"]')
  if (!el) return
  el.focus({ preventScroll: true })
  ;(el.closest<HTMLElement>('[data-field]') ?? el).scrollIntoView?.({ block: 'nearest' })
}
