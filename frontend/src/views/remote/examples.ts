// The curl examples of the remote view: blocks of a comment, the command and its indented parts,
// every line but a block's last ending in " \".
import { t } from "../../i18n";

// Shown in place of the secrets while they are hidden.
export const KEY_PLACEHOLDER = "<CLIENT_KEY>";
export const PASSWORD_PLACEHOLDER = "<ACCESS_PASSWORD>";

function block(title: string, command: string, parts: string[] = []): string {
  const lines = [`# ${title}`, `curl ${command}`, ...parts.map((p) => `  ${p}`)];
  return lines.map((l, i) => (i < lines.length - 1 ? `${l} \\` : l)).join("\n");
}

function join(blocks: string[]): string {
  return blocks.join("\n\n");
}

const body = (value: unknown) => `-d '${JSON.stringify(value)}'`;

export function openaiExamples(addr: string, key: string): string {
  const auth = `-H "Authorization: Bearer ${key}"`;
  return join([
    block(t("remote.curlListModels"), `${addr}/v1/models`, [auth]),
    block(t("remote.curlChat"), `-X POST ${addr}/v1/chat/completions`, [
      auth,
      `-H "Content-Type: application/json"`,
      body({ model: "qav", messages: [{ role: "user", content: t("remote.curlChatContent") }] }),
    ]),
  ]);
}

export function agentExamples(addr: string, key: string, password: string): string {
  const auth = `-H "Authorization: Bearer ${key}"`;
  const pwd = `-H "X-Access-Password: ${password}"`;
  return join([
    block(t("remote.curlHealth"), `${addr}/api/health`),
    block(t("remote.curlRegister"), `-X POST ${addr}/api/tools`, [
      auth,
      pwd,
      `-H "Content-Type: application/json"`,
      body({ name: "my_tool", description: "...", url: "http://192.168.1.20:9000/callback" }),
    ]),
    block(t("remote.curlInvoke"), `-X POST ${addr}/api/tools/<id>/invoke`, [auth, pwd, body({ params: {} })]),
    block(t("remote.curlAIChat"), `-X POST ${addr}/api/chat`, [auth, pwd, body({ message: t("remote.curlAIChatContent") })]),
  ]);
}
