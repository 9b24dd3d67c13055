// Every application-wide store, so each test starts from the initial state.
import type { StoreApi } from "zustand";
import { useAgentCliStore } from "../stores/agentCliStore";
import { useAgentSettingsStore } from "../stores/agentSettingsStore";
import { useAuthStore } from "../stores/authStore";
import { useAgentChatStore, useThreadChatStore } from "../chat/chatStore";
import { useConfigValuesStore } from "../stores/configValuesStore";
import { useMcpServersStore } from "../stores/mcpServersStore";
import { useNotificationStore } from "../stores/notificationStore";
import { useProductSessionStore } from "../stores/productSessionStore";
import { useUiStore } from "../stores/uiStore";
import { useUpdateStore } from "../stores/updateStore";
import { useWorkspaceModeStore } from "../stores/workspaceModeStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import { useSwarmStore } from "../swarm/swarmStore";
import { useApiKeyStore } from "../settings/apiKeyStore";
import { usePanelLayoutStore } from "../workspace/panelLayoutStore";
import { useExtensionLibraryStore } from "../settings/agents/extensionLibraryStore";
import {
  useConnectedAccountsStore, useCustomAgentStore, useWorkspaceAssistantStore,
} from "../settings/agents/localStores";
import { useBoardTaskStore } from "../board/boardTaskStore";
import { useCanvasStore } from "../canvas/canvasStore";

const stores: Array<StoreApi<object>> = [
  useAgentCliStore, useAgentSettingsStore, useAuthStore, useConfigValuesStore, useMcpServersStore,
  useProductSessionStore, useUiStore, useUpdateStore, useWorkspaceModeStore, useWorkspaceStore,
  useInteractionSettingsStore, useThemeSettingsStore, useSwarmStore, useThreadChatStore, useAgentChatStore,
  useApiKeyStore, usePanelLayoutStore, useBoardTaskStore, useCanvasStore,
  useExtensionLibraryStore, useConnectedAccountsStore, useCustomAgentStore, useWorkspaceAssistantStore,
  useNotificationStore,
] as never;

const initial = new Map(stores.map((s) => [s, s.getInitialState()]));

export function resetAllStores(): void {
  for (const s of stores) s.setState(initial.get(s)!, true);
}
