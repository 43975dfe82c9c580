import { describe, expect, it } from 'vitest'
import { constants, generateKeyPairSync, privateDecrypt } from 'node:crypto'
import { encryptCredentials } from '@/utils/rsa'

describe('credential encryption', () => {
  const { publicKey, privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 })
  const spki = publicKey.export({ type: 'spki', format: 'der' }).toString('base64')
  const open = (b64: string) =>
    privateDecrypt({ key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, Buffer.from(b64, 'base64')).toString('utf8')

  it.each([false, true])('RSA-OAEP SHA-256 round trip (script implementation: %s)', async (script) => {
    const [u, p] = await encryptCredentials(spki, ['admin', 'pässwörd 密码'], script)
    expect(Buffer.from(u, 'base64')).toHaveLength(256)
    expect(open(u)).toBe('admin')
    expect(open(p)).toBe('pässwörd 密码')
  })
})
