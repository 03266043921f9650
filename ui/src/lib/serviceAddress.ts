// What the front end reads from a server's base address, the same way the
// core does: keys are kept per host and port, and a key never travels in
// clear text to another machine.

// Host and port ("127.0.0.1:8080", "api.openai.com"); "" when the text is
// not an address.
export function serverAuthority(url: string): string {
  try {
    return new URL(url.trim()).host.toLowerCase();
  } catch {
    return "";
  }
}

export function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase().replace(/^\[|\]$/g, "");
  return h === "localhost" || h === "::1" || /^127(\.\d{1,3}){3}$/.test(h);
}

export function mayCarryKey(url: string): boolean {
  try {
    const u = new URL(url.trim());
    return u.protocol === "https:" || (u.protocol === "http:" && isLoopbackHost(u.hostname));
  } catch {
    return false;
  }
}

// Whether the transcription server is a server of its own, with its own key.
export function separateTranscriptionServer(chatUrl: string, transcriptionUrl: string): boolean {
  const transcription = serverAuthority(transcriptionUrl);
  return transcription !== "" && transcription !== serverAuthority(chatUrl);
}
