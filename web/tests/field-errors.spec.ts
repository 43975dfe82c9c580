import { describe, expect, it } from 'vitest'
import { nextTick, reactive, ref } from 'vue'
import { useFieldErrors, type Refusal } from '@/components/ui/field'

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
