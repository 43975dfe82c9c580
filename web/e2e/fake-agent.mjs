// A stand-in agent program for the server scenarios: it reads the configuration file that the
// console hands out and speaks the agent protocol over HTTP (register, heartbeats, long poll for
// commands, acknowledgement, output chunks, control status, result, disconnect). The scenario
// drives each step, so every turn runs exactly as the test says.
import os from 'node:os'

/** The scalar settings of the configuration file ("key: value" lines, values maybe double-quoted). */
export function parseAgentConfig(yaml) {
  const out = {}
  for (const line of yaml.split('\n')) {
    const m = /^([a-z-]+):\s*(.*)$/.exec(line)
    if (!m || !m[2]) continue
    let v = m[2].trim()
    if (v.startsWith('"')) v = JSON.parse(v)
    out[m[1]] = v
  }
  return out
}

export class FakeAgent {
  constructor(yaml) {
    this.config = parseAgentConfig(yaml)
    if (!this.config['controller-url'] || !this.config['registration-token'] || !this.config['agent-key']) {
      throw new Error('configuration file without controller-url, registration-token or agent-key')
    }
    this.token = ''
    this.timer = null
  }

  async call(method, path, body, headers = {}) {
    const url = this.config['controller-url'].replace(/\/+$/, '') + '/v1/remote-agent/' + path
    const r = await fetch(url, {
      method,
      headers: { 'Content-Type': 'application/json', ...(this.token ? { Authorization: `Bearer ${this.token}` } : {}), ...headers },
      body: method === 'POST' ? JSON.stringify(body ?? {}) : undefined,
    })
    const env = await r.json()
    if (env.code !== '1') throw new Error(`${path}: ${env.msg}`)
    return env.data
  }

  async register() {
    const data = await this.call(
      'POST',
      'register',
      { agentKey: this.config['agent-key'], hostname: 'fake-agent-host', operatingSystem: 'linux', architecture: os.arch(), cpuInfo: 'fake cpu', memoryTotal: 8 * 2 ** 30, codexVersion: 'codex 0.0-fake', agentVersion: 'fake-agent 1.0' },
      { 'X-Agent-Registration-Token': this.config['registration-token'] },
    )
    this.token = data.agentToken
    return data
  }

  // Never reports itself busy: the server counts the agent busy while it holds a turn anyway, and a
  // heartbeat still on its way after a result must not mark the freed agent busy again.
  heartbeat() {
    return this.call('POST', 'heartbeat', { cpuUsage: 12.5, memoryUsed: 2 ** 30, codexVersion: '', busy: false })
  }

  /** Heartbeats every `ms` so that liveness tracking keeps the agent online through a long scenario. */
  keepAlive(ms = 5000) {
    this.timer = setInterval(() => void this.heartbeat().catch(() => {}), ms)
  }

  /** One long poll; the dispatched command, or null when none came within `waitSeconds`. */
  next(waitSeconds = 3) {
    return this.call('GET', `command/next?waitSeconds=${waitSeconds}`)
  }

  /** Polls until a command arrives (at most `tries` polls), acknowledges it and returns it. */
  async take(tries = 5) {
    for (let i = 0; i < tries; i++) {
      const cmd = await this.next(3)
      if (!cmd) continue
      await this.call('POST', 'command/acknowledge', { commandId: cmd.commandId })
      this.seq = Number(cmd.nextChunkSequence) || 1
      return cmd
    }
    throw new Error('no command dispatched')
  }

  /** Uploads pieces of output, numbered on from the dispatch's next chunk sequence. */
  chunks(cmd, ...pieces) {
    const chunks = pieces.map((content) => ({ sequence: this.seq++, content }))
    return this.call('POST', 'message/chunks', { messageId: cmd.assistantMessageId, chunks })
  }

  async controlStatus(cmd) {
    return (await this.call('GET', `command/status?commandId=${cmd.commandId}`)).status
  }

  result(cmd, fields) {
    return this.call('POST', 'message/result', { messageId: cmd.assistantMessageId, success: false, content: '', errorMessage: '', ...fields })
  }

  async stop() {
    clearInterval(this.timer)
    if (this.token) await this.call('POST', 'disconnect', {}).catch(() => {})
  }
}
