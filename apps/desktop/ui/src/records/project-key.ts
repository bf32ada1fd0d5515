/** A project's key: its origin planet and folder. Sessions and projects with equal keys belong together. */
export function projectKey(planetId: string, originPath: string): string {
  return `${planetId}:${originPath}`;
}
