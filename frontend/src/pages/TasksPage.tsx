// QuorBoard: a personal Kanban board of tasks, each of which can be run in a terminal.
import { useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import {
  closestCorners, DndContext, DragOverlay, KeyboardSensor, PointerSensor, useDraggable, useDroppable, useSensor,
  useSensors, type DragEndEvent, type DragStartEvent,
} from "@dnd-kit/core";
import { CSS } from "@dnd-kit/utilities";
import { Button, IconButton } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { SegmentedControl } from "../components/SegmentedControl";
import { Tooltip } from "../components/Tooltip";
import { PRIORITIES, STATUSES, useBoardTaskStore, type BoardTask, type TaskStatus } from "../board/boardTaskStore";
import { boardAnnouncements, columnCoordinates } from "../board/keyboard";
import { runTask } from "../board/runTask";
import { cardDescription, closeTarget, formFor, taskValues, type TaskForm } from "../board/taskValues";
import { useSidebarCallbacks, WorkspaceSidebar } from "../sidebar/WorkspaceSidebar";
import { useWorkspaceStore } from "../stores/workspaceStore";
// The layout beside the sidebar: the board may be the first page a window shows.
import "../home/home.css";
import "../board/board.css";

const ALL = "";
/** An example marked as one, so it is not taken for a filled-in value. */
const TASK_FOLDER_PLACEHOLDER = "e.g. /home/you/projects/my-app";

export default function TasksPage() {
  const navigate = useNavigate();
  const location = useLocation();
  const callbacks = useSidebarCallbacks();
  const tasks = useBoardTaskStore((s) => s.tasks);
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const projects = workspaces.filter((w) => !w.isArchived);
  const [projectId, setProjectId] = useState<string>(ALL);
  const [dialog, setDialog] = useState<{ task?: BoardTask } | null>(null);
  const [dragging, setDragging] = useState<BoardTask | null>(null);
  const [error, setError] = useState<string | null>(null);
  const project = projects.find((w) => w.id === projectId);
  const shown = project ? tasks.filter((t) => t.workspaceId === project.id) : tasks;

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 8 } }),
    useSensor(KeyboardSensor, { coordinateGetter: columnCoordinates }),
  );

  const announcements = boardAnnouncements(
    (id) => tasks.find((t) => t.id === id)?.title,
    (id) => STATUSES.find((s) => s.status === tasks.find((t) => t.id === id)?.status)?.title,
  );
  const onDragStart = (e: DragStartEvent) => setDragging(tasks.find((t) => t.id === e.active.id) ?? null);
  const onDragEnd = (e: DragEndEvent) => {
    setDragging(null);
    if (e.over) useBoardTaskStore.getState().moveTask(String(e.active.id), e.over.id as TaskStatus);
  };

  const run = (task: BoardTask) => {
    setError(null);
    setError(
      runTask(task, project?.id ?? null, {
        workspaces: () => useWorkspaceStore.getState(),
        updateTask: (id, changes) => useBoardTaskStore.getState().updateTask(id, changes),
        navigate: (path) => navigate(path),
      }),
    );
  };

  const remove = (task: BoardTask) => {
    if (window.confirm("Delete this task?")) useBoardTaskStore.getState().deleteTask(task.id);
  };

  return (
    <div className="qv-page-with-sidebar" data-page="TasksPage">
      <WorkspaceSidebar {...callbacks} />
      <main className="qv-board">
        <header className="qv-board__toolbar">
          <span className="qv-module-tile" data-module="board"><Icon name="board" size={16} /></span>
          <div className="qv-board__heading">
            <h1>QuorBoard</h1>
            <p>{project ? project.name : "All projects"}</p>
          </div>
          <select
            className="qv-input qv-board__project"
            aria-label="QuorBoard project"
            value={project ? project.id : ALL}
            onChange={(e) => setProjectId(e.target.value)}
          >
            <option value={ALL}>All projects</option>
            {projects.map((w) => (
              <option key={w.id} value={w.id}>{w.name}</option>
            ))}
          </select>
          <Button size="md" icon="plus" onClick={() => navigate("/workspaces/new")}>New project</Button>
          <Button size="md" variant="primary" icon="plus" aria-label="Create new task" onClick={() => setDialog({})}>
            New task
          </Button>
          <IconButton icon="close" label="Close QuorBoard view" tooltip="Close QuorBoard"
            onClick={() => navigate(closeTarget(location.state))} />
        </header>
        {error !== null && <p className="qv-board__error" role="alert">{error}</p>}
        <DndContext sensors={sensors} collisionDetection={closestCorners} onDragStart={onDragStart} onDragEnd={onDragEnd}
          onDragCancel={() => setDragging(null)} accessibility={{ announcements }}>
          <div className="qv-board__columns">
            {STATUSES.map((c) => (
              <Column key={c.status} status={c.status} title={c.title} color={c.color}
                tasks={shown.filter((t) => t.status === c.status)}>
                {(task) => (
                  <DraggableCard key={task.id} task={task} hidden={dragging?.id === task.id}
                    onRun={() => run(task)} onEdit={() => setDialog({ task })} onDelete={() => remove(task)} />
                )}
              </Column>
            ))}
          </div>
          <DragOverlay dropAnimation={null}>
            {dragging ? <TaskCard task={dragging} overlay /> : null}
          </DragOverlay>
        </DndContext>
      </main>
      {dialog && (
        <TaskDialog
          task={dialog.task}
          onClose={() => setDialog(null)}
          onConfirm={(form) => {
            const store = useBoardTaskStore.getState();
            const edited = dialog.task;
            const values = taskValues(form, edited ? edited.workspaceId : project?.id);
            if (!values) return;
            // A field cleared in the dialog is cleared on the task too.
            if (edited) store.updateTask(edited.id, { command: undefined, workingDirectory: undefined, tags: undefined, ...values });
            else store.addTask(values);
            setDialog(null);
          }}
        />
      )}
    </div>
  );
}

function Column({ status, title, color, tasks, children }: {
  status: TaskStatus;
  title: string;
  color: string;
  tasks: BoardTask[];
  children(task: BoardTask): ReactNode;
}) {
  const { setNodeRef, isOver } = useDroppable({ id: status });
  return (
    <section ref={setNodeRef} className={`qv-board__column${isOver ? " qv-board__column--over" : ""}`} data-status={status}>
      <header className="qv-board__column-head">
        <span className="qv-board__dot" style={{ background: color }} aria-hidden="true" />
        <h2>{title}</h2>
        <span className="qv-board__count">{tasks.length}</span>
      </header>
      <div role="list" aria-label={`${title} column, ${tasks.length} tasks`} className="qv-board__list">
        {tasks.length === 0 ? <p className="qv-board__empty">Drop tasks here</p> : tasks.map(children)}
      </div>
    </section>
  );
}

interface CardActions {
  onRun(): void;
  onEdit(): void;
  onDelete(): void;
}

function DraggableCard({ task, hidden, ...actions }: { task: BoardTask; hidden: boolean } & CardActions) {
  const { attributes, listeners, setNodeRef, transform } = useDraggable({ id: task.id });
  return (
    <div role="listitem" className="qv-board__item">
      <div
        ref={setNodeRef}
        {...attributes}
        {...listeners}
        aria-label={`Task: ${task.title}, priority ${task.priority}, status ${task.status}`}
        data-task-id={task.id}
        className="qv-board__card-handle"
        style={{ transform: CSS.Translate.toString(transform), opacity: hidden ? 0.4 : undefined }}
      >
        <TaskCard task={task} actions={actions} />
      </div>
    </div>
  );
}

function TaskCard({ task, actions, overlay }: { task: BoardTask; actions?: CardActions; overlay?: boolean }) {
  const priority = PRIORITIES.find((p) => p.priority === task.priority);
  const button = (icon: "play" | "edit" | "trash", label: string, tooltip: string, act: () => void) => (
    <Tooltip content={tooltip} describe={false}>
      <button
        type="button"
        className="qv-icon-button qv-icon-button--sm"
        aria-label={label}
        // None of the card's buttons starts a drag; Enter and Space press the button itself.
        onPointerDown={(e) => e.stopPropagation()}
        onKeyDown={(e: KeyboardEvent) => e.stopPropagation()}
        onClick={act}
      >
        <Icon name={icon} size={14} />
      </button>
    </Tooltip>
  );
  return (
    <article className={`qv-board__card${overlay ? " qv-board__card--overlay" : ""}`}>
      <h3 className="qv-board__card-title">{task.title}</h3>
      {task.description !== "" && <p className="qv-board__card-text">{cardDescription(task.description)}</p>}
      {task.command && <p className="qv-board__card-command">$ {task.command}</p>}
      {task.tags && task.tags.length > 0 && (
        <ul className="qv-board__tags">
          {task.tags.map((t, i) => <li key={`${i}-${t}`} className="qv-badge">{t}</li>)}
        </ul>
      )}
      <footer className="qv-board__card-foot">
        <span className="qv-board__priority" style={{ color: priority?.color }}>
          <Icon name="flag" size={12} aria-hidden="true" /> {task.priority}
        </span>
        {actions && (
          <span className="qv-board__card-actions">
            {button("play", `Send task "${task.title}" to terminal`, "Run in a terminal", actions.onRun)}
            {button("edit", `Edit task "${task.title}"`, "Edit", actions.onEdit)}
            {button("trash", `Delete task "${task.title}"`, "Delete", actions.onDelete)}
          </span>
        )}
      </footer>
    </article>
  );
}

function TaskDialog({ task, onClose, onConfirm }: { task?: BoardTask; onClose(): void; onConfirm(form: TaskForm): void }) {
  const [form, setForm] = useState<TaskForm>(() => formFor(task));
  const titleRef = useRef<HTMLInputElement>(null);
  const set = <K extends keyof TaskForm>(key: K, value: TaskForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const blank = form.title.trim() === "";
  const confirm = () => {
    if (!blank) onConfirm(form);
  };
  const field = (id: string, label: string, input: ReactNode, extra?: ReactNode) => (
    <div className="qv-board__field">
      <label htmlFor={id}>{label}</label>
      {input}
      {extra}
    </div>
  );
  return (
    <Dialog
      open
      onClose={onClose}
      title={task ? "Edit task" : "New task"}
      initialFocus={titleRef}
      footer={
        <>
          <Button size="md" onClick={onClose}>Cancel</Button>
          <Button size="md" variant="primary" disabled={blank} aria-label={task ? "Save changes" : undefined}
            onClick={confirm}>
            {task ? "Save" : "Create task"}
          </Button>
        </>
      }
    >
      <form
        className="qv-board__form"
        onSubmit={(e) => {
          e.preventDefault();
          confirm();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            confirm();
          }
        }}
      >
        {field("task-title", "Title",
          <input id="task-title" ref={titleRef} className="qv-input" required aria-required="true"
            placeholder="Task title..." value={form.title} onChange={(e) => set("title", e.target.value)} />)}
        {field("task-description", "Description",
          <textarea id="task-description" className="qv-input" rows={3} placeholder="Task description..."
            value={form.description} onChange={(e) => set("description", e.target.value)} />)}
        {field("task-command", "Command",
          <input id="task-command" className="qv-input qv-input--mono" placeholder="npm run build"
            value={form.command} onChange={(e) => set("command", e.target.value)} />)}
        <div className="qv-board__field">
          <span>Priority</span>
          <SegmentedControl label="Priority" value={form.priority} onChange={(v) => set("priority", v)}
            options={PRIORITIES.map((p) => ({ value: p.priority, label: p.label }))} />
        </div>
        {task && (
          <div className="qv-board__field">
            <span>Status</span>
            <SegmentedControl label="Status" value={form.status} onChange={(v) => set("status", v)}
              options={STATUSES.map((s) => ({ value: s.status, label: s.title }))} />
          </div>
        )}
        {field("task-folder", "Working directory",
          <input id="task-folder" className="qv-input qv-input--mono" placeholder={TASK_FOLDER_PLACEHOLDER}
            value={form.workingDirectory} onChange={(e) => set("workingDirectory", e.target.value)} />)}
        {field("task-tags", "Tags",
          <input id="task-tags" className="qv-input" placeholder="bug, feature, urgent" aria-describedby="task-tags-hint"
            value={form.tags} onChange={(e) => set("tags", e.target.value)} />,
          <p id="task-tags-hint" className="qv-board__hint">Separate tags with commas.</p>)}
      </form>
    </Dialog>
  );
}
