// The messages of the rendering benchmark: tables, code and math, the same for both pages.
export function benchMessages(count = 300): string[] {
  return Array.from({ length: count }, (_, i) =>
    [
      `### 第 ${i + 1} 步`,
      `这一步的代价是 $O(n \\log n)$，误差为 $\\epsilon = 10^{-${i % 9}}$。`,
      "",
      "$$",
      "\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}",
      "$$",
      "",
      "| 项 | 值 | 说明 |",
      "| --- | ---: | --- |",
      `| a | ${i} | **粗体** |`,
      `| b | ${i * 2} | \`code\` |`,
      "",
      "```ts",
      `export function step${i}(xs: number[]): number {`,
      "  return xs.reduce((a, b) => a + b, 0);",
      "}",
      "```",
      "",
      `- 第一项\n- 第二项，见 [链接](https://example.com/${i})`,
    ].join("\n"),
  );
}

// Marks the page done after the frame that paints the rendered messages.
export function markPainted(): void {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      (window as unknown as { __painted: number }).__painted = performance.now();
    }),
  );
}
