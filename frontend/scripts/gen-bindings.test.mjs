import { describe, expect, it } from "vitest";
import { generate, tsType } from "./gen-bindings.mjs";

const str = { kind: "primitive", name: "string" };
const i32 = { kind: "primitive", name: "i32" };

describe("gen-bindings", () => {
  it.each([
    ["optional", { kind: "optional", of: str }, "string | null"],
    ["list of a reference", { kind: "list", of: { kind: "ref", name: "WorkspaceRecord" } }, "WorkspaceRecord[]"],
    ["list of a union", { kind: "list", of: { kind: "optional", of: i32 } }, "(number | null)[]"],
    ["map", { kind: "map", key: str, value: i32 }, "{ [key: string]: number }"],
    ["unit", { kind: "tuple", items: [] }, "null"],
    ["pair", { kind: "tuple", items: [i32, str] }, "[number, string]"],
    ["external enumeration", { kind: "enum", repr: "external", tag: "", variants: [{ name: "A", shape: "none" }, { name: "B", shape: "unnamed", items: [i32] }] }, '("A") | ({ B: number })'],
  ])("%s", (_, type, want) => {
    expect(tsType(type)).toBe(want);
  });

  it("writes internal tags beside the fields", () => {
    const t = { kind: "enum", repr: "internal", tag: "type", variants: [{ name: "IoError", shape: "named", fields: [{ name: "message", optional: false, doc: "", type: str }] }] };
    expect(tsType(t).replace(/\s+/g, " ")).toBe('({ type: "IoError" } & { message: string; })');
  });

  it("maps each command to its camelCase arguments, ok and error types", () => {
    const text = generate({
      types: [{ name: "Rec", id: "1", doc: "", type: { kind: "record", fields: [{ name: "id", optional: true, doc: "", type: i32 }] } }],
      commands: [
        { name: "get_it", async: true, doc: "", args: [{ name: "workspace_id", key: "workspaceId", type: i32 }], ok: { kind: "ref", name: "Rec" }, error: str },
        { name: "plain", async: false, doc: "", args: [], ok: str, error: null },
      ],
    });
    expect(text).toContain("export type Rec = {\n  id?: number;\n};");
    expect(text).toContain('get_it: {\n    args: { workspaceId: number };\n    ok: Rec;\n    error: string;');
    expect(text).toContain("plain: {\n    args: Record<string, never>;\n    ok: string;\n    error: never;");
  });

  it("refuses two named types of one name", () => {
    const rec = { name: "Same", id: "1", doc: "", type: { kind: "record", fields: [] } };
    expect(() => generate({ types: [rec, { ...rec, id: "2" }], commands: [] })).toThrow(/two named types/);
  });
});
