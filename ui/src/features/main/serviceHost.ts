// The sentence of the "Serveur de modèles actuel" card. The host comes from
// the core (the address it really calls); the operator is only named for a
// host we know, never guessed from the address.

const KNOWN_OPERATORS: Readonly<Record<string, string>> = {
  "api.kairo.voxadeo.com": "voxadeo.com",
};

export function operatorOf(host: string): string | null {
  return KNOWN_OPERATORS[host.toLowerCase()] ?? null;
}

export function serviceSentence(host: string): string {
  const operator = operatorOf(host);
  return operator ? `API hébergée sur ${host} par ${operator}.` : `API hébergée sur ${host}.`;
}
