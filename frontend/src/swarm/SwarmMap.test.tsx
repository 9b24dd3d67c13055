import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { SwarmMap } from "./SwarmMap";
import { relabel, type SwarmAgentConfig } from "./swarmModel";

const roster = (...roles: SwarmAgentConfig["role"][]) =>
  relabel(roles.map((role, i) => ({ id: `a${i}`, role, label: "", cliType: "claude", status: "idle" })));

describe("swarm map", () => {
  it("zooms by 10 within bounds, fits, selects with keys and opens a terminal on double click", async () => {
    const open = vi.fn();
    render(<SwarmMap agents={roster("coordinator", "builder", "builder")} operatorMessage="go <b>now</b>" onOpenTerminal={open} />);
    const zoom = () => screen.getByTestId("swarm-map-zoom").textContent;
    expect(zoom()).toBe("100%");
    await userEvent.click(screen.getByRole("button", { name: "Zoom in" }));
    expect(zoom()).toBe("110%");
    for (let i = 0; i < 25; i++) fireEvent.click(screen.getByRole("button", { name: "Zoom out" }));
    expect(zoom()).toBe("10%");
    await userEvent.click(screen.getByRole("button", { name: "Fit all agents" }));
    expect(zoom()).toBe("100%");
    const node = screen.getByRole("button", { name: "Builder 2" });
    expect(node.querySelector("title")!.textContent).toBe("Builder 2 / claude / Idle");
    fireEvent.keyDown(node, { key: "Enter" });
    await userEvent.click(screen.getByRole("button", { name: "Open terminal for Builder 2" }));
    expect(open).toHaveBeenCalledWith("a2");
    fireEvent.doubleClick(screen.getByRole("button", { name: "Coordinator 1" }));
    expect(open).toHaveBeenLastCalledWith("a0");
    const before = node.getAttribute("transform");
    fireEvent.keyDown(node, { key: "ArrowRight" });
    expect(node.getAttribute("transform")).not.toBe(before);
    await userEvent.click(screen.getByRole("button", { name: "Reset layout" }));
    expect(node.getAttribute("transform")).toBe(before);
    expect(screen.queryByRole("button", { name: "Close agent details" })).toBeNull();
    expect(screen.getByText("go <b>now</b>")).toBeTruthy();
  });

  it("reads No agents in this swarm when empty and keeps its hint", () => {
    render(<SwarmMap agents={[]} operatorMessage={null} onOpenTerminal={() => {}} />);
    expect(screen.getByText("No agents in this swarm")).toBeTruthy();
    expect(screen.getByText("Drag agents to arrange · Drag the background to pan · Scroll to zoom")).toBeTruthy();
  });
});
