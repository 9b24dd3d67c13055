/** The Workspace page; its own module is loaded when the route first shows. */
export { default } from "../workspace/WorkspacePage";
