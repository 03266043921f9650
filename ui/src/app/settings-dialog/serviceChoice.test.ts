import { describe, expect, it } from "vitest";
import {
  BUILTIN_SERVICE,
  UPLOAD_LIMIT_REFUSED,
  keyForServer,
  matchingPreset,
  settingsFromFields,
  transcriptionKeyToSave,
} from "./serviceChoice";

describe("which preset the addresses match", () => {
  it.each([
    [BUILTIN_SERVICE.baseUrl, "", "builtin"],
    ["https://api.openai.com/v1/", "", "openai"],
    ["http://127.0.0.1:8080/v1", "http://127.0.0.1:8081/v1", "local"],
    ["http://127.0.0.1:8080/v1", "", "custom"],
    ["https://api.openai.com/v1", "http://127.0.0.1:8081/v1", "custom"],
  ])("%s with %o is %s", (baseUrl, transcriptionUrl, id) => {
    expect(matchingPreset({ ...BUILTIN_SERVICE, baseUrl, transcriptionUrl })).toBe(id);
  });
});

describe("the upload limit", () => {
  it.each([
    ["", null],
    [" 40 ", 40],
    ["12,5", 12.5],
  ])("%o is sent as %o", (typed, sent) => {
    expect(settingsFromFields({ ...BUILTIN_SERVICE, maxUploadMb: typed })).toMatchObject({
      maxUploadMb: sent,
    });
  });

  it.each(["0", "-1", "abc", "1e999"])("%o is refused", (typed) => {
    expect(settingsFromFields({ ...BUILTIN_SERVICE, maxUploadMb: typed })).toEqual({
      refused: UPLOAD_LIMIT_REFUSED,
    });
  });
});

describe("the key a server may be sent", () => {
  const OWN = "api.example.org";
  it.each([
    ["the stored key, to its server", "https://api.example.org/v1", "sk-a", "sk-a", OWN, "sk-a"],
    ["the stored key, to another server", "https://b.example.org/v1", "sk-a", "sk-a", OWN, ""],
    ["a typed key, to any server", "https://b.example.org/v1", "sk-b", "sk-a", OWN, "sk-b"],
    ["a typed key, trimmed", "https://b.example.org/v1", " sk-b ", "", OWN, "sk-b"],
    ["nothing typed", "https://api.example.org/v1", "", "sk-a", OWN, ""],
    ["clear text to another machine", "http://api.example.org/v1", "sk-b", "", OWN, ""],
    ["clear text to this machine", "http://[::1]:8080/v1", "sk-b", "", OWN, "sk-b"],
    ["an address that is none", "not a url", "sk-b", "", OWN, ""],
  ])("%s", (_name, url, entry, stored, storedFor, sent) => {
    expect(keyForServer(url, entry, stored, storedFor)).toBe(sent);
  });
});

describe("what saving does with the transcription key field", () => {
  const OWN = "speech.example.org";
  const url = "https://speech.example.org/v1";
  const other = "https://other.example.org/v1";
  it.each([
    ["unchanged", url, "sk-s", "sk-s", undefined],
    ["changed", url, "sk-new", "sk-s", "sk-new"],
    ["emptied", url, "", "sk-s", ""],
    ["a new server, the old key left in the field", other, "sk-s", "sk-s", undefined],
    ["a new server, nothing typed", other, "", "sk-s", undefined],
    ["a new server, a key typed", other, "sk-o", "sk-s", "sk-o"],
  ])("%s", (_name, to, entry, stored, saved) => {
    expect(transcriptionKeyToSave(to, entry, stored, OWN)).toBe(saved);
  });
});
