// The sentence of the "Serveur de modèles actuel" card, from what the core
// says it calls: the host of its service address and, when it knows it, the
// operator's domain. No operator is ever guessed from the address.
import { separateTranscriptionServer, serverAuthority } from "../../lib/serviceAddress";

export function serviceSentence(host: string, operator: string | null | undefined): string {
  return operator ? `API hébergée sur ${host} par ${operator}.` : `API hébergée sur ${host}.`;
}

export interface ServiceHosts {
  // "Sur cet ordinateur": nothing leaves the computer.
  this_computer?: boolean;
  base_url: string;
  host: string;
  operator: string | null;
  transcription_base_url?: string;
  transcription_host?: string;
}

// Two servers name both; on one machine their ports tell them apart.
export const THIS_COMPUTER_SENTENCE = "Transcription et traduction sur cet ordinateur.";

export function servicesSentence(info: ServiceHosts): string {
  if (info.this_computer) return THIS_COMPUTER_SENTENCE;
  const transcriptionUrl = info.transcription_base_url ?? info.base_url;
  if (!separateTranscriptionServer(info.base_url, transcriptionUrl))
    return serviceSentence(info.host, info.operator);
  const transcriptionHost = info.transcription_host || info.host;
  const [chat, transcription] =
    transcriptionHost === info.host
      ? [serverAuthority(info.base_url), serverAuthority(transcriptionUrl)]
      : [info.host, transcriptionHost];
  return `Transcription sur ${transcription}, traduction sur ${chat}.`;
}
