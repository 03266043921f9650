import { describe, expect, it } from "vitest";
import html from "../../index.html?raw";

describe("the page", () => {
  it("is French, offers both colour schemes, and has the title, the icon and one empty root", () => {
    const page = new DOMParser().parseFromString(html, "text/html");
    expect(page.documentElement.lang).toBe("fr");
    expect(page.querySelector('meta[name="color-scheme"]')?.getAttribute("content")).toBe(
      "light dark",
    );
    expect(page.title).toBe("Voxadeo");
    const icon = page.querySelector('link[rel="icon"]');
    expect(icon?.getAttribute("type")).toBe("image/svg+xml");
    expect(icon?.getAttribute("href")).toMatch(/\.svg$/);
    const root = page.getElementById("root");
    expect(root?.childNodes).toHaveLength(0);
    // Scripts come from our own files only: the content policy refuses inline ones.
    for (const script of page.querySelectorAll("script"))
      expect(script.getAttribute("src")).toBeTruthy();
  });
});
