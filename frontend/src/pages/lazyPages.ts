import { lazy } from "react";

// Each page is its own chunk, fetched when its route first shows.
export const WorkspacePage = lazy(() => import("./WorkspacePage"));
export const SettingsPage = lazy(() => import("./SettingsPage"));
export const QuorSwarmPage = lazy(() => import("./QuorSwarmPage"));
export const DideVididoPage = lazy(() => import("./DideVididoPage"));
export const QuorMemoryPage = lazy(() => import("./QuorMemoryPage"));
export const QuorVoicePage = lazy(() => import("./QuorVoicePage"));
export const TasksPage = lazy(() => import("./TasksPage"));
export const ChatPage = lazy(() => import("./ChatPage"));
export const HomePage = lazy(() => import("../home/HomePage"));
export const SessionSetupPage = lazy(() => import("../home/SessionSetupPage"));
