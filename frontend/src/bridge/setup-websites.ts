// The outside web pages the interface offers to open, keyed by link id; a page is opened
// through "openSetupWebsite" with its key, never by the page itself.
export type Platform = 'darwin' | 'win32' | 'linux';

const serviceConsoles: Record<string, string> = {
  deepseek: 'https://platform.deepseek.com/api_keys',
  qwen: 'https://bailian.console.aliyun.com/',
  ark: 'https://console.volcengine.com/ark',
  zhipu: 'https://open.bigmodel.cn/usercenter/apikeys',
  kimi: 'https://platform.moonshot.cn/console/api-keys',
  minimax: 'https://platform.minimaxi.com/user-center/basic-information/interface-key',
  tencent: 'https://console.cloud.tencent.com/',
  'openai-api': 'https://platform.openai.com/api-keys',
  anthropic: 'https://console.anthropic.com/settings/keys',
  siliconflow: 'https://cloud.siliconflow.cn/account/ak',
  groq: 'https://console.groq.com/keys',
  mistral: 'https://console.mistral.ai/api-keys',
  xai: 'https://console.x.ai/',
  'qwen-coding': 'https://bailian.console.aliyun.com/',
  'zhipu-coding': 'https://open.bigmodel.cn/',
  gemini: 'https://aistudio.google.com/apikey',
  openrouter: 'https://openrouter.ai/keys',
  together: 'https://api.together.ai/settings/api-keys',
  fireworks: 'https://fireworks.ai/account/api-keys',
  nvidia: 'https://build.nvidia.com/',
  cerebras: 'https://cloud.cerebras.ai/',
  perplexity: 'https://www.perplexity.ai/settings/api',
  huggingface: 'https://huggingface.co/settings/tokens',
  stepfun: 'https://platform.stepfun.com/',
  zai: 'https://z.ai/manage-apikey/apikey-list',
  'kimi-coding': 'https://www.kimi.com/coding',
  'minimax-coding': 'https://platform.minimaxi.com/',
  'zai-coding': 'https://z.ai/subscribe',
  ollama: 'https://ollama.com/download',
  lmstudio: 'https://lmstudio.ai/download',
  llamacpp: 'https://github.com/ggml-org/llama.cpp',
  vllm: 'https://docs.vllm.ai/',
  localai: 'https://localai.io/',
};

const clientDownloads: Record<string, string> = {
  'deepseek-harness': 'https://www.deepseek.com/',
  zcode: 'https://zcode.z.ai/',
  'kimi-code': 'https://www.kimi.com/coding',
  'minimax-code': 'https://agent.minimax.io/',
  'codex-cli': 'https://www.npmjs.com/package/@openai/codex',
  'claude-code': 'https://www.npmjs.com/package/@anthropic-ai/claude-code',
  'gemini-cli': 'https://www.npmjs.com/package/@google/gemini-cli',
  'qwen-code': 'https://www.npmjs.com/package/@qwen-code/qwen-code',
  'grok-build': 'https://x.ai/',
  cursor: 'https://cursor.com/downloads',
  windsurf: 'https://windsurf.com/download',
  vscode: 'https://code.visualstudio.com/download',
  zed: 'https://zed.dev/download',
  trae: 'https://www.trae.ai/download',
  opencode: 'https://opencode.ai/download',
  cline: 'https://cline.bot/',
  goose: 'https://block.github.io/goose/',
  pi: 'https://www.npmjs.com/package/@mariozechner/pi-coding-agent',
  'oh-my-pi': 'https://github.com/can1357/oh-my-pi',
  crush: 'https://github.com/charmbracelet/crush',
  qoder: 'https://qoder.com/download',
  droid: 'https://factory.ai/',
  'copilot-cli': 'https://www.npmjs.com/package/@github/copilot',
  'cursor-cli': 'https://cursor.com/cli',
  'mimo-code': 'https://github.com/XiaomiMiMo',
  workbuddy: 'https://www.codebuddy.ai/',
  'codebuddy-code': 'https://www.codebuddy.ai/cli',
  'hermes-agent': 'https://github.com/NousResearch/hermes-agent',
  'antigravity-cli': 'https://antigravity.google/',
  openchamber: 'https://github.com/btriapitsyn/openchamber',
  't3-code': 'https://t3.codes/',
  'cherry-studio': 'https://www.cherry-ai.com/download',
  'ollama-app': 'https://ollama.com/download',
  'lmstudio-app': 'https://lmstudio.ai/download',
};

const gatewayHelpClients = [
  'copilot-cli', 'antigravity-cli', 'oh-my-pi', 'hermes-agent', 'qoder', 'vscode', 'zed', 'goose', 'cline', 'openchamber', 't3-code',
];

const subscriptionUsage: Record<string, string> = {
  chatgpt: 'https://chatgpt.com/codex/settings/usage',
  grok: 'https://grok.com/',
  copilot: 'https://github.com/settings/copilot',
  claude: 'https://claude.ai/settings/usage',
  cursor: 'https://cursor.com/dashboard',
};

const installers: Record<string, string> = {
  'chatgpt-windows-official': 'https://chatgpt.com/download',
  'chatgpt-windows-x64-mirror': 'https://chatgpt.com/download',
  'chatgpt-windows-arm64-mirror': 'https://chatgpt.com/download',
  'chatgpt-mac-arm64-official': 'https://chatgpt.com/download',
  'chatgpt-mac-x64-official': 'https://chatgpt.com/download',
  'chatgpt-mac-arm64-mirror': 'https://chatgpt.com/download',
  'chatgpt-mac-x64-mirror': 'https://chatgpt.com/download',
  'claude-windows-x64-mirror': 'https://claude.ai/download',
  'claude-windows-arm64-mirror': 'https://claude.ai/download',
  'claude-mac-mirror': 'https://claude.ai/download',
  'opencode-mac-arm64-download': 'https://opencode.ai/download',
  'opencode-mac-x64-download': 'https://opencode.ai/download',
  'opencode-windows-x64-download': 'https://opencode.ai/download',
  'opencode-windows-arm64-download': 'https://opencode.ai/download',
  'opencode-cli-official': 'https://opencode.ai/docs/',
  'qwen-code-cli-official': 'https://github.com/QwenLM/qwen-code',
  claude: 'https://claude.ai/download',
  codex: 'https://chatgpt.com/download',
  'codex-downloads': 'https://chatgpt.com/download',
  'codex-mirror-list': 'https://chatgpt.com/download',
  'codex-linux': 'https://www.npmjs.com/package/@openai/codex',
};

const codexMirrors: Record<string, string> = {
  'mac-arm64': 'https://chatgpt.com/download',
  'mac-intel': 'https://chatgpt.com/download',
  'win-arm64': 'https://chatgpt.com/download',
  'win-x64': 'https://chatgpt.com/download',
};

// The mirror's platform tag; the architecture is taken as "arm64", as the bridge has no
// reliable way to read it.
export function codexMirrorTag(platform: Platform, arch: 'arm64' | 'x64' = 'arm64'): string | null {
  if (platform === 'darwin') return arch === 'arm64' ? 'mac-arm64' : 'mac-intel';
  if (platform === 'win32') return arch === 'arm64' ? 'win-arm64' : 'win-x64';
  return null;
}

export function setupWebsites(platform: Platform): Record<string, string> {
  const table: Record<string, string> = { ...serviceConsoles };
  for (const [client, url] of Object.entries(clientDownloads)) table[`download-${client}`] = url;
  // A client connected by hand is set up by its own documentation.
  for (const client of gatewayHelpClients) table[`gateway-help-${client}`] = clientDownloads[client];
  for (const [name, url] of Object.entries(subscriptionUsage)) table[`subscription-${name}-usage`] = url;
  Object.assign(table, installers);
  const tag = codexMirrorTag(platform);
  if (tag) table['codex-mirror'] = codexMirrors[tag];
  return table;
}
