// Starter code of the script card, by runtime language. Each reads the parameters as JSON from
// standard input (empty input counts as {}) and prints a JSON object that echoes them.
const js = `// 从 stdin 读取参数 JSON，把结果打印到 stdout
let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => {
  const params = input.trim() ? JSON.parse(input) : {};
  console.log(JSON.stringify({ echo: params, ts: Date.now() }));
});
`;

const py = `# 从 stdin 读取参数 JSON，把结果打印到 stdout
import json, sys

raw = sys.stdin.read()
params = json.loads(raw) if raw.strip() else {}
print(json.dumps({"echo": params}, ensure_ascii=False))
`;

const ts = `// 从 stdin 读取参数 JSON，把结果打印到 stdout
const chunks: Uint8Array[] = [];
for await (const chunk of Deno.stdin.readable) chunks.push(chunk);
const raw = new TextDecoder().decode(new Uint8Array(chunks.flatMap((c) => [...c])));
const params = raw.trim() ? JSON.parse(raw) : {};
console.log(JSON.stringify({ echo: params }));
`;

const java = `import java.io.BufferedReader;
import java.io.InputStreamReader;

public class Main {
    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        StringBuilder sb = new StringBuilder();
        String line;
        while ((line = in.readLine()) != null) sb.append(line);
        // 简单回显；如需解析 JSON 可自行引入库或手写
        String input = sb.length() == 0 ? "{}" : sb.toString();
        System.out.println("{\\"echo\\":" + input + "}");
    }
}
`;

const rs = `use std::io::Read;

fn main() {
    let mut text = String::new();
    std::io::stdin().read_to_string(&mut text).unwrap_or(0);
    let body = text.trim();
    let body = if body.is_empty() { "{}" } else { body };
    println!("{{\\"echo\\":{}}}", body);
}
`;

const go = `package main

import (
	"fmt"
	"os"
	"strings"
)

func main() {
	var sb strings.Builder
	buf := make([]byte, 4096)
	for {
		n, err := os.Stdin.Read(buf)
		sb.Write(buf[:n])
		if err != nil {
			break
		}
	}
	body := strings.TrimSpace(sb.String())
	if body == "" {
		body = "{}"
	}
	fmt.Printf("{\\"echo\\":%s}", body)
}
`;

const c = `#include <stdio.h>

int main(void) {
    static char buf[65536];
    size_t n = fread(buf, 1, 65535, stdin);
    buf[n] = 0;
    printf("{\\"echo\\":%s}\\n", n ? buf : "{}");
    return 0;
}
`;

const lua = `-- 从 stdin 读取参数 JSON，把结果打印到 stdout
local input = io.read("a")
if input == nil or input == "" then input = "{}" end
io.write('{"echo":' .. input .. '}')
`;

const TEMPLATES: Record<string, string> = { js, py, ts, java, rs, go, c, lua, exe: "" };

// The starter code for a runtime language: its own, "" for executables, else the js one.
export function templateFor(lang: string | undefined): string {
  const key = lang || "js";
  return Object.prototype.hasOwnProperty.call(TEMPLATES, key) ? TEMPLATES[key] : js;
}
