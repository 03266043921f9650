// The sentence of the "Serveur de modèles actuel" card, from what the core
// says it calls: the host of its service address and, when it knows it, the
// operator's domain. No operator is ever guessed from the address.

export function serviceSentence(host: string, operator: string | null | undefined): string {
  return operator ? `API hébergée sur ${host} par ${operator}.` : `API hébergée sur ${host}.`;
}
