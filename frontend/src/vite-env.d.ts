/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Hosted MCP endpoint of this build; empty when not configured. */
  readonly VITE_QV_HOSTED_MCP_URL?: string;
}

interface ImportMetaEnv {
  /** The account service's web page for sign-up and password reset; empty when not configured. */
  readonly VITE_QV_ACCOUNT_PAGE_URL?: string;
}
