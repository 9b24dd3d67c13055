/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Hosted MCP endpoint of this build; empty when not configured. */
  readonly VITE_QV_HOSTED_MCP_URL?: string;
}
