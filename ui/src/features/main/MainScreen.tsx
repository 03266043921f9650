// Placeholder until the main screen lands.
export interface MainScreenProps {
  generateSrt: boolean;
  generateVtt: boolean;
  generateBurned: boolean;
  onOptionsChange(next: Partial<Pick<MainScreenProps, "generateSrt" | "generateVtt" | "generateBurned">>): void;
}

export function MainScreen(_props: MainScreenProps) {
  return <div className="main-screen" />;
}
