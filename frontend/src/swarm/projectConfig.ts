// Reads a project's `.quorvelle/swarm.json` (with MISSION.md and context
// files) into a configuration for a new swarm session in that folder.
import { desktopApi, type DesktopApi } from "../bridge/desktopBridge";
import { CLI_CATALOGUE, SKILLS, defaultSwarmConfig, effectiveCli, type CliKey, type SwarmConfig } from "./swarmModel";

export const PROJECT_TEXTS = {
  noFolder: "Choose a working folder first.",
  notAccessible: "The working folder is not accessible.",
  existsFailed: "Could not check the Swarm configuration files.",
  textUnreadable: "The Swarm text file is unreadable or too large.",
  textReadFailed: "Could not read the Swarm text file.",
  badPath: "Swarm file paths must be relative paths inside the working folder.",
  badJson: "Could not load .quorvelle/swarm.json. Check its JSON and file size.",
  notObject: "Swarm configuration must be a JSON object.",
  unknownField: "Unknown field in .quorvelle/swarm.json.",
  badVersion: "Unsupported Swarm configuration version.",
  badText: (key: string) => `Invalid Swarm ${key}.`,
  bothMissions: "Set either mission or missionFile, not both.",
  emptyMission: "The mission file is empty.",
  badCli: "Unsupported Swarm CLI.",
  badList: (key: string) => `Invalid Swarm ${key} list.`,
  unknownSkill: "Unknown Swarm skill.",
  missingContext: (name: string) => `Required context file is missing: ${name}`,
  badContext: (name: string) => `Context file is unreadable or exceeds 8 MB: ${name}`,
} as const;

const KEYS = new Set(["version", "name", "mission", "missionFile", "contextFiles", "optionalFiles", "skills", "cli"]);
const CONFIG_LIMIT = 65_536;
const MISSION_LIMIT = 20_000;
const CONTEXT_LIMIT = 8 * 1024 * 1024;
const TEXT_LIMITS: ReadonlyArray<[key: "name" | "mission" | "missionFile" | "cli", max: number]> = [
  ["name", 120], ["mission", 20_000], ["missionFile", 500], ["cli", 40],
];
const LIST_KEYS = ["contextFiles", "optionalFiles", "skills"] as const;

class LoadError extends Error {}
const fail = (message: string): never => {
  throw new LoadError(message);
};

const isBlank = (s: string) => s.trim() === "";
// eslint-disable-next-line no-control-regex
const BAD_SEGMENT = /[:<>"|?*\u0000-\u001f\u007f-\u009f]/;

/** The full path of a project-relative name, or a failure when it could leave the folder. */
export function projectPath(folder: string, name: string): string {
  if (name === "" || name.length > 500) fail(PROJECT_TEXTS.badPath);
  const segments = name.split(/[/\\]/);
  for (const seg of segments) {
    if (seg === "" || seg === "." || seg === ".." || BAD_SEGMENT.test(seg)) fail(PROJECT_TEXTS.badPath);
  }
  return `${folder.replace(/[/\\]+$/, "")}/${segments.join("/")}`;
}

type FileApi = Pick<DesktopApi, "file" | "dialog">;
type Reply = { success?: unknown; exists?: unknown; stat?: { isFile?: unknown; size?: unknown }; content?: unknown };

async function exists(api: FileApi, path: string): Promise<boolean> {
  let reply: Reply;
  try {
    reply = (await api.file.exists(path)) as Reply;
  } catch {
    return fail(PROJECT_TEXTS.existsFailed);
  }
  if (!reply || reply.success !== true) fail(PROJECT_TEXTS.existsFailed);
  return reply.exists === true;
}

/** A regular file's size, or null when it is not one or cannot be examined. */
async function regularFileSize(api: FileApi, path: string): Promise<number | null> {
  try {
    const reply = (await api.file.stat(path)) as Reply;
    const size = reply?.stat?.size;
    if (reply?.success !== true || reply.stat?.isFile !== true || typeof size !== "number") return null;
    return size;
  } catch {
    return null;
  }
}

async function readText(api: FileApi, folder: string, path: string, limit: number): Promise<string> {
  const size = await regularFileSize(api, path);
  if (size === null || size > limit) fail(PROJECT_TEXTS.textUnreadable);
  let reply: Reply;
  try {
    reply = (await api.file.read(path, "utf8", folder)) as Reply;
  } catch {
    return fail(PROJECT_TEXTS.textReadFailed);
  }
  if (reply?.success !== true || typeof reply.content !== "string" || reply.content.length > limit)
    fail(PROJECT_TEXTS.textReadFailed);
  const text = reply.content as string;
  return text.startsWith("\uFEFF") ? text.slice(1) : text;
}

function readStringList(value: unknown, key: string): string[] {
  if (!Array.isArray(value) || value.length > 20) return fail(PROJECT_TEXTS.badList(key));
  for (const v of value) if (typeof v !== "string" || isBlank(v) || v.length > 500) fail(PROJECT_TEXTS.badList(key));
  return value as string[];
}

/**
 * The configuration for a new swarm session of a workspace in `folder`:
 * the default Full Swarm, named after the workspace, with what the project's
 * swarm file, mission file and context files set. Fails with one fixed
 * sentence; changes nothing but the folder grant.
 */
export async function loadProjectSwarmConfig(
  workspaceName: string,
  folder: string,
  api: FileApi | undefined = desktopApi(),
): Promise<SwarmConfig> {
  try {
    return await load(workspaceName, folder, api);
  } catch (err) {
    if (err instanceof LoadError) throw new Error(err.message, { cause: err });
    throw err;
  }
}

async function load(workspaceName: string, folder: string, api: FileApi | undefined): Promise<SwarmConfig> {
  if (!api || isBlank(folder)) return fail(PROJECT_TEXTS.noFolder);
  let granted: boolean;
  try {
    granted = ((await api.dialog.registerDirectory(folder)) as Reply)?.success === true;
  } catch {
    granted = false;
  }
  if (!granted) fail(PROJECT_TEXTS.notAccessible);

  const config = defaultSwarmConfig();
  config.name = `${workspaceName} Swarm`;
  config.directory = folder;

  let settings: Record<string, unknown> = {};
  const configPath = projectPath(folder, ".quorvelle/swarm.json");
  if (await exists(api, configPath)) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(await readText(api, folder, configPath, CONFIG_LIMIT));
    } catch {
      return fail(PROJECT_TEXTS.badJson);
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) fail(PROJECT_TEXTS.notObject);
    settings = parsed as Record<string, unknown>;
    for (const key of Object.keys(settings)) if (!KEYS.has(key)) fail(PROJECT_TEXTS.unknownField);
    if ("version" in settings && settings.version !== 1) fail(PROJECT_TEXTS.badVersion);
  }

  const text: Partial<Record<string, string>> = {};
  for (const [key, max] of TEXT_LIMITS) {
    if (!(key in settings)) continue;
    const v = settings[key];
    if (typeof v !== "string" || isBlank(v) || v.length > max) fail(PROJECT_TEXTS.badText(key));
    text[key] = (v as string).trim();
  }
  if (text.name !== undefined) config.name = text.name;
  config.mission = text.mission ?? "";

  if (text.mission !== undefined && text.missionFile !== undefined) fail(PROJECT_TEXTS.bothMissions);
  const missionPath = projectPath(folder, text.missionFile ?? "MISSION.md");
  if (text.mission === undefined && (text.missionFile !== undefined || (await exists(api, missionPath)))) {
    const mission = (await readText(api, folder, missionPath, MISSION_LIMIT)).trim();
    if (mission === "") fail(PROJECT_TEXTS.emptyMission);
    config.mission = mission;
  }

  if (text.cli !== undefined) {
    // Only CLIs the back end can start: anything else would silently run as `claude`.
    const entry = CLI_CATALOGUE.find((c) => c.key === text.cli);
    if (!entry || !entry.startable) fail(PROJECT_TEXTS.badCli);
    const cli = effectiveCli(text.cli) as CliKey;
    config.agents = config.agents.map((a) => ({ ...a, cliType: cli }));
  }

  const lists: Partial<Record<(typeof LIST_KEYS)[number], string[]>> = {};
  for (const key of LIST_KEYS) if (key in settings) lists[key] = readStringList(settings[key], key);

  if (lists.skills) {
    const on = new Set(lists.skills);
    for (const id of on) if (!SKILLS.some((s) => s.id === id)) fail(PROJECT_TEXTS.unknownSkill);
    config.skills = config.skills.map((s) => ({ ...s, enabled: on.has(s.id) }));
  }

  const required = lists.contextFiles ?? [];
  const optional = [...(lists.contextFiles ? [] : ["context.txt", "CONTEXT.md"]), ...(lists.optionalFiles ?? [])];
  const seen = new Set<string>();
  const named = [...required.map((name) => ({ name, required: true })), ...optional.map((name) => ({ name, required: false }))];
  for (const { name, required: isRequired } of named) {
    const full = projectPath(folder, name);
    const key = full.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    if (!(await exists(api, full))) {
      if (isRequired) fail(PROJECT_TEXTS.missingContext(name));
      continue;
    }
    const size = await regularFileSize(api, full);
    if (size === null || size > CONTEXT_LIMIT) fail(PROJECT_TEXTS.badContext(name));
    config.contextFiles.push({ path: full, size: size as number, description: name, addedAt: Date.now() });
  }
  return config;
}
