import { describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, reactive, ref } from 'vue'
import { useFieldErrors, type Refusal } from '@/components/ui/field'
import FormField from '@/components/ui/FormField.vue'
import UiInput from '@/components/ui/UiInput.vue'
import UiTextarea from '@/components/ui/UiTextarea.vue'
import UiFieldGroup from '@/components/ui/UiFieldGroup.vue'

type Field = 'name' | 'code' | 'baseUrl'
const EMPTY = '供应商名称和编码不能为空'

function editor() {
  const form = reactive({ name: '', code: '' })
  const error = ref('')
  const refusals: Refusal<Field>[] = [
    { text: EMPTY, marks: () => ({ name: !form.name && '供应商名称不能为空', code: !form.code && '供应商编码不能为空' }) },
    { text: /^供应商 BaseURL /, marks: (m) => ({ baseUrl: m }) },
    { text: /UNIQUE constraint|Duplicate entry/i, marks: { code: '供应商编码已存在' } },
  ]
  return { form, error, fields: useFieldErrors<Field>({ refusals, error: () => error.value }) }
}

describe('field errors from refusals', () => {
  it.each([
    // the sentence names two fields: only the empty one is marked, in its own words
    { form: { name: '', code: 'x' }, text: EMPTY, marked: { name: '供应商名称不能为空' } },
    { form: { name: '', code: '' }, text: EMPTY, marked: { name: '供应商名称不能为空', code: '供应商编码不能为空' } },
    // a text about one field is that field's words
    { form: { name: 'a', code: 'b' }, text: '供应商 BaseURL 必须是有效的 HTTP 或 HTTPS 地址', marked: { baseUrl: '供应商 BaseURL 必须是有效的 HTTP 或 HTTPS 地址' } },
    { form: { name: 'a', code: 'b' }, text: 'UNIQUE constraint failed: dv_ai_provider.code', marked: { code: '供应商编码已存在' } },
    // a refusal the table does not know marks nothing: it stays in the form-level box alone
    { form: { name: 'a', code: 'b' }, text: '数据库繁忙', marked: {} },
  ])('$text with $form', async ({ form, text, marked }) => {
    const e = editor()
    Object.assign(e.form, form)
    e.error.value = text
    await nextTick()
    expect({ ...e.fields.errors }).toEqual(marked)
  })

  it('marks again when the same refusal comes back after the input changed', async () => {
    const e = editor()
    e.error.value = EMPTY
    await nextTick()
    expect(e.fields.errors.name).toBe('供应商名称不能为空')
    // the editor drops both the marks and the box as the input changes
    e.fields.clear()
    e.error.value = ''
    await nextTick()
    e.error.value = EMPTY
    await nextTick()
    expect(e.fields.errors.name).toBe('供应商名称不能为空')
  })

  it('a new mark replaces the earlier ones', () => {
    const e = editor()
    e.fields.mark({ name: 'a', code: 'b' })
    e.fields.fail('baseUrl', 'c')
    expect({ ...e.fields.errors }).toEqual({ baseUrl: 'c' })
  })
})

describe("an editor's own checks", () => {
  it.each([
    // a text of the table and a field of its own: both marked by the first save, the text for the box
    { checks: [EMPTY, { baseUrl: 'API 基础地址不能为空' }], marked: { name: '供应商名称不能为空', code: '供应商编码不能为空', baseUrl: 'API 基础地址不能为空' }, text: EMPTY },
    // fields alone: refused, with nothing for the box
    { checks: [false, { baseUrl: 'API 基础地址不能为空', code: false }], marked: { baseUrl: 'API 基础地址不能为空' }, text: '' },
    // two checks about one field: the earlier one's words
    { checks: [{ code: '先' }, EMPTY], marked: { name: '供应商名称不能为空', code: '先' }, text: EMPTY },
    { checks: [false, null, { name: false }], marked: {}, text: '' },
  ])('$checks', ({ checks, marked, text }) => {
    const e = editor()
    const r = e.fields.check(checks as Parameters<typeof e.fields.check>[0])
    expect({ ...e.fields.errors }).toEqual(marked)
    expect(r).toEqual({ refused: Object.keys(marked).length > 0, text })
  })

  it('the box text it gives, coming back as the form error, keeps every mark', async () => {
    const e = editor()
    const r = e.fields.check([EMPTY, { baseUrl: 'API 基础地址不能为空' }])
    e.error.value = r.text
    await nextTick()
    expect(Object.keys(e.fields.errors).sort()).toEqual(['baseUrl', 'code', 'name'])
    // once the form changed, the same text from the server marks what its table says
    e.fields.clear()
    e.error.value = ''
    await nextTick()
    e.form.name = 'a'
    e.error.value = EMPTY
    await nextTick()
    expect({ ...e.fields.errors }).toEqual({ code: '供应商编码不能为空' })
  })
})

describe('a field names its control', () => {
  // The push channel's bot field shows a typed ID until the bot list arrives, then a chooser.
  it('the control shown in place of the first takes the label, and its error', async () => {
    const chooser = ref(false)
    const app = createApp(
      defineComponent({
        setup: () => () => h(FormField, { label: '微信 Bot', error: '请选择微信 Bot' }, () => (chooser.value ? h(UiTextarea) : h(UiInput))),
      }),
    )
    const root = document.createElement('div')
    app.mount(root)
    const named = () => {
      const label = root.querySelector('label')!
      const control = root.querySelector('input, textarea')!
      return { tag: control.tagName.toLowerCase(), labelled: !!control.id && label.htmlFor === control.id, invalid: control.getAttribute('aria-invalid') }
    }
    await nextTick()
    expect(named()).toEqual({ tag: 'input', labelled: true, invalid: 'true' })
    chooser.value = true
    await nextTick()
    await nextTick()
    expect(named()).toEqual({ tag: 'textarea', labelled: true, invalid: 'true' })
    app.unmount()
  })

  it('a group of controls is named by the label, marked by the error, and leaves the label no "for"', async () => {
    const error = ref('')
    const app = createApp(defineComponent({ setup: () => () => h(FormField, { label: '可用模型', error: error.value }, () => h(UiFieldGroup, null, () => h('button', 'gpt-4o'))) }))
    const root = document.createElement('div')
    app.mount(root)
    const label = root.querySelector('label')!
    const group = root.querySelector('[role="group"]')!
    expect([group.getAttribute('aria-labelledby'), label.htmlFor]).toEqual([label.id, ''])
    expect(group.getAttribute('aria-invalid')).toBeNull()
    error.value = '请至少选择一个关联渠道模型'
    await nextTick()
    expect(group.getAttribute('aria-invalid')).toBe('true')
    expect(root.querySelector(`[id="${group.getAttribute('aria-describedby')}"]`)?.textContent).toBe('请至少选择一个关联渠道模型')
    app.unmount()
  })
})
