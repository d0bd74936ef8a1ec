import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";

import { Markdown } from "./formatted";
import * as pipeline from "./markdown";

// Counts what the pipeline draws.
vi.mock("./markdown", async (original) => {
  const m = await original<typeof import("./markdown")>();
  return { ...m, formattedNodes: vi.fn(m.formattedNodes) };
});
const drawn = () => vi.mocked(pipeline.formattedNodes).mock.calls.map((c) => c[0]);

afterEach(cleanup);

describe("formatted text", () => {
  test("shows the bare text until the pipeline arrives, then draws it", async () => {
    const { container } = render(<Markdown text={"**bold**"} dark={false} />);
    expect(container.querySelector("[data-md-pending]")?.textContent).toBe("**bold**");
    await waitFor(() => expect(container.querySelector(".md strong")?.textContent).toBe("bold"));
  });

  test("the stored answer takes what the live turn drew and draws only the piece still growing", async () => {
    const answer = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with *some* text.`).join("\n\n");
    const live = render(<Markdown text={answer.slice(0, -5)} dark={false} live />);
    await waitFor(() => expect(live.container.querySelectorAll(".md p")).toHaveLength(40));
    live.rerender(<Markdown text={answer} dark={false} live />);
    vi.mocked(pipeline.formattedNodes).mockClear();

    render(<div data-testid="stored"><Markdown text={answer} dark={false} /></div>);
    const stored = screen.getByTestId("stored");
    expect(stored.querySelectorAll(".md p")).toHaveLength(40);
    expect(stored.querySelector(".md")!.innerHTML).toBe(live.container.querySelector(".md")!.innerHTML);
    expect(drawn()).toEqual(["Paragraph 39 with *some* text."]);
  });

  test("a formula shows its TeX until the typesetter arrives", async () => {
    const { container } = render(<Markdown text={"so $a^2$ holds"} dark={false} />);
    await waitFor(() => expect(container.querySelector(".math-inline")).not.toBeNull());
    const first = container.querySelector(".math-inline")!;
    if (!first.querySelector(".katex")) expect(first.textContent).toBe("a^2");
    await waitFor(() => expect(container.querySelector(".math-inline .katex")).not.toBeNull());
  });

  test("a stored text the live turn never drew is drawn whole, once", async () => {
    const text = "one\n\ntwo\n\nthree";
    const { container } = render(<Markdown text={text} dark={true} />);
    await waitFor(() => expect(container.querySelectorAll(".md p")).toHaveLength(3));
    expect(drawn().filter((t) => t.includes("two"))).toEqual([text]);
  });
});
