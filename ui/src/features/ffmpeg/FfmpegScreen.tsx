// What the window shows until FFmpeg is ready.
import { Download, LoaderCircle } from "lucide-react";
import { useFfmpeg } from "./ffmpeg";

export function FfmpegScreen() {
  const { installing, ffmpegError, initFFmpeg } = useFfmpeg();
  return (
    <main className="ffmpeg-screen">
      <div className="ffmpeg-card enter">
        {installing ? (
          <>
            <div className="icon-tile icon-tile-accent">
              <LoaderCircle className="spin" aria-hidden="true" />
            </div>
            <h1 className="ffmpeg-title">Installation...</h1>
            <p className="ffmpeg-text">Téléchargement en cours (~80 Mo)</p>
            <div className="ffmpeg-bar" role="progressbar" aria-label="Installation de FFmpeg">
              <div className="ffmpeg-bar-fill" />
            </div>
          </>
        ) : (
          <>
            <div className="icon-tile icon-tile-muted">
              <Download aria-hidden="true" />
            </div>
            <h1 className="ffmpeg-title">FFmpeg requis</h1>
            <p className="ffmpeg-text">Nécessaire pour le traitement vidéo</p>
            {ffmpegError ? (
              <>
                <p className="ffmpeg-error" role="alert">
                  {ffmpegError}
                </p>
                <button type="button" className="btn-primary" onClick={() => void initFFmpeg()}>
                  Réessayer
                </button>
              </>
            ) : (
              // Only reached after an uninstall: the way back without a restart.
              <button type="button" className="btn-primary" onClick={() => void initFFmpeg()}>
                Installer FFmpeg
              </button>
            )}
          </>
        )}
      </div>
    </main>
  );
}
