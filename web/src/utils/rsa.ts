// RSA-OAEP (SHA-256 for hash and mask) encryption of sign-in credentials with
// the server's one-time public key (Base64 of its DER SubjectPublicKeyInfo).

export const NO_SECURE_RANDOM = 'Secure random number generation is not supported by this browser'

function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64.replace(/\s+/g, ''))
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

function bytesToBase64(bytes: Uint8Array): string {
  let bin = ''
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(bin)
}

function subtle(): SubtleCrypto | undefined {
  return globalThis.crypto?.subtle
}

async function encryptWebCrypto(s: SubtleCrypto, publicKey: string, texts: string[]): Promise<string[]> {
  const der = base64ToBytes(publicKey)
  const key = await s.importKey('spki', der as BufferSource, { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt'])
  const enc = new TextEncoder()
  const out: string[] = []
  for (const t of texts) {
    const ct = await s.encrypt({ name: 'RSA-OAEP' }, key, enc.encode(t) as BufferSource)
    out.push(bytesToBase64(new Uint8Array(ct)))
  }
  return out
}

// Pages served over plain HTTP on a LAN address have no Web Crypto; the script
// implementation takes its OAEP seed from the browser's secure random source.
async function encryptScript(publicKey: string, texts: string[]): Promise<string[]> {
  const getRandom = globalThis.crypto?.getRandomValues?.bind(globalThis.crypto)
  if (!getRandom) throw new Error(NO_SECURE_RANDOM)
  const forge = (await import('node-forge')).default
  // The OAEP encoder is part of the library but missing from its type declarations.
  const pkcs1 = (forge as unknown as { pkcs1: { encode_rsa_oaep(key: unknown, message: string, options: object): string } }).pkcs1
  const der = forge.util.decode64(publicKey.replace(/\s+/g, ''))
  const key = forge.pki.publicKeyFromAsn1(forge.asn1.fromDer(der)) as import('node-forge').pki.rsa.PublicKey
  return texts.map((t) => {
    const md = forge.md.sha256.create()
    const seed = getRandom(new Uint8Array(md.digestLength))
    const encoded = pkcs1.encode_rsa_oaep(key, forge.util.encodeUtf8(t), {
      md,
      mgf1: { md: forge.md.sha256.create() },
      seed: String.fromCharCode(...seed),
    })
    return forge.util.encode64(key.encrypt(encoded, 'RAW'))
  })
}

export async function encryptCredentials(publicKey: string, texts: string[], preferScript = false): Promise<string[]> {
  const s = subtle()
  if (s && !preferScript) return encryptWebCrypto(s, publicKey, texts)
  return encryptScript(publicKey, texts)
}
