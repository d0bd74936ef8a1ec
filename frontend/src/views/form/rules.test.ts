import { describe, expect, test } from "vitest";
import { cleanError, contextLabel, readGuardLimit, readSubagentMax, readToolTimeout, serviceAddress, splitEntries, splitStun } from "./rules";

describe("number fields hold their bounds", () => {
  test.each([
    ["guard", readGuardLimit, "abc", 0],
    ["guard", readGuardLimit, "20000", 10000],
    ["guard", readGuardLimit, "-5", 0],
    ["guard", readGuardLimit, "35", 35],
    ["timeout", readToolTimeout, "5", 10],
    ["timeout", readToolTimeout, "0", 120],
    ["timeout", readToolTimeout, "", 120],
    ["timeout", readToolTimeout, "900", 600],
    ["timeout", readToolTimeout, "300", 300],
    ["sub-agents", readSubagentMax, "0", 1],
    ["sub-agents", readSubagentMax, "x", 1],
    ["sub-agents", readSubagentMax, "12", 8],
    ["sub-agents", readSubagentMax, "4", 4],
  ])("%s %j → %d", (_name, read, text, want) => {
    expect(read(text)).toBe(want);
  });
});

describe("lists typed into one box", () => {
  test.each([
    ["a, b；c\n\n", ["a", "b", "c"]],
    ["one\ntwo\r\nthree", ["one", "two", "three"]],
    [" x ，y;z ", ["x", "y", "z"]],
    ["\n ,;", []],
  ])("word list %j", (text, want) => {
    expect(splitEntries(text)).toEqual(want);
  });
  test.each([
    ["stun.a:3478；stun.b:19302,", ["stun.a:3478", "stun.b:19302"]],
    ["a:1, b:2", ["a:1", "b:2"]],
    ["", []],
  ])("STUN servers %j", (text, want) => {
    expect(splitStun(text)).toEqual(want);
  });
});

test.each([
  [131072, "128K"],
  [200000, "195K"],
  [1024, "1K"],
  [1000, "1000"],
])("context length %d reads %s", (n, want) => {
  expect(contextLabel(n)).toBe(want);
});

test.each([
  ["Error: x", "x"],
  ["no colon here", "no colon here"],
  ["未获得管理员授权: 用户取消", "未获得管理员授权: 用户取消"],
  ["spawn Error：denied, Error: really", "really"],
  ["Error:  first\nError: second", "first\nError: second"],
  ["plain\nError: later line", "plain\nError: later line"],
])("error text %j is shown as %j", (text, want) => {
  expect(cleanError(text)).toBe(want);
});

test.each([
  ["0.0.0.0", 8600, "http://0.0.0.0:8600"],
  ["::1", 8600, "http://[::1]:8600"],
  ["[fe80::1]", 9000, "http://[fe80::1]:9000"],
  ["localhost", 80, "http://localhost:80"],
])("service address of %s:%d", (host, port, want) => {
  expect(serviceAddress(host, port)).toBe(want);
});
