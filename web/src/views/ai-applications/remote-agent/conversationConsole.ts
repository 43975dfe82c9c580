// The agent console's state and actions: the agent, its conversations, the open conversation with
// its messages, the followed stream of the running turn, the polls and the agent events, and the
// conversation and takeover dialogs. The page only lays them out.
import { computed, nextTick, onBeforeUnmount, onMounted, reactive, ref, type Ref } from 'vue'
import { toast } from 'vue-sonner'
import { conversationApi, remoteAgentApi, type AgentMessage, type Conversation, type RemoteAgent } from '@/api/remoteAgent'
import { useAgentEvents } from '@/composables/agentEvents'
import { useEditorLoad } from '@/composables/editorLoad'
import { useVisiblePoll } from '@/composables/visiblePoll'
import { useTabRefresh } from '@/composables/tabRefresh'
import { followMessage, type MessageFollower } from '@/composables/messageStream'
import { confirmDialog } from '@/components/ui/confirm'
import { isFinalMessage, isWechatControlled, runningAssistant } from '@/utils/remoteAgent'
import { isSendKey } from '@/utils/wechatBot'
import { renderMarkdown } from '@/utils/markdown'
import { errorMessage } from '@/utils/format'

/**
 * `agentId` is the decimal text of the agent's ID; `messageList` the scrolled list of messages;
 * `onAgentDeleted` runs when the agent is deleted elsewhere.
 */
export function useConversationConsole(agentId: string, messageList: Ref<HTMLElement | null>, onAgentDeleted: () => void) {
  const agent = ref<RemoteAgent | null>(null)
  const conversations = ref<Conversation[]>([])
  const selectedId = ref('')
  const conversation = ref<Conversation | null>(null)
  const messages = ref<AgentMessage[]>([])
  const error = ref('')
  const text = ref('')
  const sending = ref(false)
  // Which of the two views a narrow screen shows: the list, or the chosen conversation.
  const chatShown = ref(false)
  function choose(id: string) {
    chatShown.value = true
    void open(id)
  }

  // The followed assistant message: its text rebuilt from the streamed chunks while the stream runs.
  const live = reactive({ messageId: '', text: '', streaming: false, failure: '' })
  let follower: MessageFollower | null = null
  // A message whose stream gave up is not followed again on its own; the reading of the conversation
  // still shows how it ends.
  const givenUp = new Set<string>()
  const detail = useEditorLoad()
  let left = false

  const wechat = computed(() => isWechatControlled(conversation.value))
  const busy = computed(() => messages.value.some((m) => m.role === 'ASSISTANT' && !isFinalMessage(m.status)))
  const canSend = computed(() => !!conversation.value && !wechat.value && !sending.value && text.value.trim() !== '')

  function shownContent(m: AgentMessage): string {
    return m.id === live.messageId && live.streaming && live.text ? live.text : m.content
  }

  // Every chunk re-renders the list: only a message whose text changed is rendered again.
  const htmlCache = new Map<string, { source: string; html: string }>()
  function messageHtml(m: AgentMessage): string {
    const source = shownContent(m)
    const hit = htmlCache.get(m.id)
    if (hit?.source === source) return hit.html
    const html = renderMarkdown(source)
    htmlCache.set(m.id, { source, html })
    return html
  }

  async function scrollToEnd(force = false) {
    const el = messageList.value
    const atEnd = !el || el.scrollHeight - el.scrollTop - el.clientHeight < 60
    if (!force && !atEnd) return
    await nextTick()
    messageList.value?.scrollTo?.({ top: messageList.value.scrollHeight })
  }

  function putMessage(m: AgentMessage) {
    const i = messages.value.findIndex((x) => x.id === m.id)
    if (i < 0) messages.value = [...messages.value, m]
    else messages.value = messages.value.map((x) => (x.id === m.id ? { ...x, ...m } : x))
    void scrollToEnd()
  }

  function endFollow() {
    follower?.stop()
    follower = null
    Object.assign(live, { messageId: '', text: '', streaming: false })
  }

  /** Follows `m` from its first chunk; a resumed turn is followed anew, its chunks numbered from 1 again. */
  function follow(m: AgentMessage) {
    if (left) return
    endFollow()
    Object.assign(live, { messageId: m.id, text: '', streaming: true, failure: '' })
    follower = followMessage(m.id, {
      onText: (t) => {
        live.text = t
        void scrollToEnd()
      },
      onStatus: (msg) => putMessage({ ...msg, content: live.text || msg.content }),
      onDone: (msg) => {
        putMessage(msg)
        endFollow()
      },
      onFailure: (why) => {
        givenUp.add(m.id)
        live.streaming = false
        live.failure = `消息流连接失败：${why}`
        toast.error(live.failure)
      },
    })
  }

  async function loadAgent() {
    try {
      agent.value = (await remoteAgentApi.get(agentId)).agent
    } catch (e) {
      error.value = errorMessage(e, 'Agent 加载失败')
    }
  }

  async function loadConversations() {
    try {
      const res = await conversationApi.page(agentId)
      if (left) return
      conversations.value = res?.records ?? []
    } catch (e) {
      error.value = errorMessage(e, '会话列表加载失败')
    }
  }

  /**
   * Reads the open conversation; ends the followed message's stream once the message is final. Only
   * the newest reading is used: another conversation opened, a deletion or leaving the page drops
   * one still under way. A failure is passed on to the caller.
   */
  function loadDetail(): Promise<void> {
    const id = selectedId.value
    if (!id) return Promise.resolve()
    return detail.openWith(() => conversationApi.get(id), (d) => showDetail(id, d), (e) => {
      throw e
    })
  }
  function showDetail(id: string, d: Awaited<ReturnType<typeof conversationApi.get>>) {
    conversation.value = d.conversation
    conversations.value = conversations.value.map((c) => (c.id === id ? { ...c, ...d.conversation } : c))
    const list = d.messages ?? []
    const followed = live.messageId ? list.find((m) => m.id === live.messageId) : undefined
    if (followed && isFinalMessage(followed.status)) endFollow()
    messages.value = list
    void scrollToEnd()
    const running = runningAssistant(list)
    if (running && !live.messageId && !givenUp.has(running.id)) follow(running)
  }

  async function open(id: string) {
    if (id === selectedId.value) return
    endFollow()
    live.failure = ''
    selectedId.value = id
    conversation.value = conversations.value.find((c) => c.id === id) ?? null
    messages.value = []
    text.value = ''
    try {
      await loadDetail()
      await scrollToEnd(true)
    } catch (e) {
      error.value = errorMessage(e, '会话加载失败')
    }
  }

  async function reload() {
    error.value = ''
    await Promise.all([loadAgent(), loadConversations()])
    if (!selectedId.value && conversations.value.length) await open(conversations.value[0].id)
    else if (selectedId.value) await loadDetail().catch((e) => (error.value = errorMessage(e, '会话加载失败')))
  }
  onMounted(reload)
  useTabRefresh(reload)

  useAgentEvents({
    onAgent: (e) => {
      if (e.agent.id !== agentId) return
      if (e.action === 'delete') {
        toast.info('该 Agent 已被删除')
        onAgentDeleted()
        return
      }
      agent.value = { ...(agent.value ?? {}), ...e.agent }
    },
    // events may have been missed while the stream was away
    onReady: (reconnected) => {
      if (!reconnected) return
      remoteAgentApi.status(agentId).then((a) => (agent.value = a), () => {})
    },
  })

  // While a turn runs, its conversation is read every 2 s; under WeChat control, every 3 s, since the
  // contact starts turns the page knows nothing of. Both only while the page can be seen.
  useVisiblePoll(() => (live.messageId ? loadDetail() : undefined), 2000)
  useVisiblePoll(() => (wechat.value && !live.messageId ? loadDetail() : undefined), 3000)

  onBeforeUnmount(() => {
    left = true
    detail.close()
    endFollow()
  })

  async function send() {
    if (!canSend.value || !conversation.value) return
    sending.value = true
    try {
      const res = await conversationApi.send(conversation.value.id, text.value)
      text.value = ''
      putMessage(res.userMessage)
      putMessage(res.assistantMessage)
      void scrollToEnd(true)
      follow(res.assistantMessage)
      void loadConversations()
    } catch (e) {
      toast.error(errorMessage(e, '发送失败'))
    } finally {
      sending.value = false
    }
  }
  function onKey(e: KeyboardEvent) {
    if (!isSendKey(e)) return
    e.preventDefault()
    void send()
  }

  async function task(m: AgentMessage, action: 'pause' | 'resume' | 'cancel') {
    try {
      const res = await conversationApi[action](m.id)
      putMessage(res)
      if (action === 'resume') {
        givenUp.delete(res.id)
        follow(res)
      } else if (isFinalMessage(res.status) && live.messageId === res.id) endFollow()
    } catch (e) {
      // the server's refusal says why (already finished, agent busy ...)
      toast.error(errorMessage(e, '操作失败'))
    }
  }

  // Conversations: create, rename, pin, delete.
  const editorOpen = ref(false)
  const renaming = ref<Conversation | null>(null)
  const saving = ref(false)
  const editorError = ref('')
  function openEditor(c: Conversation | null) {
    renaming.value = c
    editorError.value = ''
    editorOpen.value = true
  }
  async function saveConversation(form: { title: string; cliType: string; permissionMode: string; workingDirectory: string }) {
    saving.value = true
    editorError.value = ''
    try {
      if (renaming.value) {
        const c = await conversationApi.rename(renaming.value.id, form.title)
        conversations.value = conversations.value.map((x) => (x.id === c.id ? c : x))
        if (conversation.value?.id === c.id) conversation.value = c
      } else {
        const c = await conversationApi.create({ agentId, ...form })
        await loadConversations()
        chatShown.value = true
        await open(c.id)
      }
      editorOpen.value = false
    } catch (e) {
      editorError.value = errorMessage(e, '会话保存失败')
    } finally {
      saving.value = false
    }
  }
  async function togglePin(c: Conversation) {
    try {
      await conversationApi.pin(c.id, !c.pinned)
      await loadConversations()
    } catch (e) {
      toast.error(errorMessage(e, '操作失败'))
    }
  }
  async function removeConversation(c: Conversation) {
    const ok = await confirmDialog({ title: '删除会话', message: `确定删除「${c.title}」吗？其消息将一并删除。`, confirmText: '删除', danger: true })
    if (!ok) return
    try {
      await conversationApi.remove(c.id)
      toast.success('会话已删除')
      if (selectedId.value === c.id) {
        endFollow()
        detail.close()
        selectedId.value = ''
        chatShown.value = false
        conversation.value = null
        messages.value = []
      }
      await loadConversations()
      if (!selectedId.value && conversations.value.length) await open(conversations.value[0].id)
    } catch (e) {
      toast.error(errorMessage(e, '删除失败'))
    }
  }

  // WeChat takeover.
  const takeoverOpen = ref(false)
  const takeoverSaving = ref(false)
  const takeoverError = ref('')
  async function startTakeover(botId: string, userId: string) {
    if (!conversation.value) return
    takeoverSaving.value = true
    takeoverError.value = ''
    try {
      const c = await conversationApi.startTakeover(conversation.value.id, botId, userId)
      conversation.value = c
      conversations.value = conversations.value.map((x) => (x.id === c.id ? c : x))
      takeoverOpen.value = false
      toast.success('已交由微信联系人接管')
    } catch (e) {
      takeoverError.value = errorMessage(e, '微信接管失败')
    } finally {
      takeoverSaving.value = false
    }
  }
  async function stopTakeover() {
    if (!conversation.value) return
    try {
      const c = await conversationApi.stopTakeover(conversation.value.id)
      conversation.value = c
      conversations.value = conversations.value.map((x) => (x.id === c.id ? c : x))
      toast.success('已恢复 Web 端控制')
    } catch (e) {
      toast.error(errorMessage(e, '停止接管失败'))
    }
  }

  return {
    agent,
    error,
    conversations,
    selectedId,
    conversation,
    messages,
    live,
    wechat,
    busy,
    canSend,
    text,
    sending,
    messageHtml,
    chatShown,
    choose,
    open,
    reload,
    openEditor,
    togglePin,
    removeConversation,
    task,
    send,
    onKey,
    editorOpen,
    renaming,
    saving,
    editorError,
    saveConversation,
    takeoverOpen,
    takeoverSaving,
    takeoverError,
    startTakeover,
    stopTakeover,
  }
}
