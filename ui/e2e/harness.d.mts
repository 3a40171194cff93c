import type { BrowserContext, Page } from "playwright-core";

export const uiRoot: string;
export const fakeHostPath: string;
export interface FakeAnswer {
  ok: boolean;
  value: unknown;
  delayMs?: number;
  hold?: boolean;
}
export interface ListedFile {
  path: string;
  size: number;
  last_modified: number;
}
export function servePage(): Promise<{ url: string; close(): Promise<void> }>;
export function launchBrowser(options?: { bypassCSP?: boolean }): Promise<{ context: BrowserContext; close(): Promise<void> }>;
export function openConsole(
  context: BrowserContext,
  url: string,
  options?: {
    answers?: Record<string, FakeAnswer>;
    storage?: Record<string, string>;
    folderState?: "ok" | "missing" | "unreadable" | "not-a-folder";
    colorScheme?: "light" | "dark";
    reducedMotion?: "reduce" | "no-preference";
    initScripts?: (string | { path: string } | { content: string })[];
    clock?: boolean;
  },
): Promise<Page>;
export const sampleFiles: ListedFile[];
