/**
 * The folder picker: the palette without filtering, over the listing of
 * the folder the query names. Every row keeps the dialog open; picking a
 * folder registers it and closes the picker, a failure keeps it open with
 * its text. "Browse folders…" opens the native folder dialog.
 */
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CornerLeftUp, Folder, FolderCheck } from "lucide-react";
import { errorText } from "../../api/error-text";
import type { DirectoryListing } from "../../records/planet-records";
import { Button } from "../../ui/button";
import { CommandPalette } from "../../ui/command-palette";
import type { PaletteCommand } from "../../ui/palette-list";
import { initialFolderQuery, parseFolderQuery } from "./folder-query";
import type { FolderDialogRequest } from "./projects-controller";

export interface FolderPickerProps {
  initialPath: string;
  listFolder(folder: string): Promise<DirectoryListing>;
  /** Registers the folder and opens or moves the draft; rejects with the failure. */
  pick(path: string): Promise<void>;
  openFolder(options: FolderDialogRequest): Promise<string | null>;
  onClose(): void;
}

export function FolderPicker({ initialPath, listFolder, pick, openFolder, onClose }: FolderPickerProps) {
  const [query, setQuery] = useState(() => initialFolderQuery(initialPath));
  const { folder, filter } = parseFolderQuery(query);
  const [listing, setListing] = useState<{ folder: string; data: DirectoryListing }>();
  const [error, setError] = useState<string>();
  const [picking, setPicking] = useState(false);
  const pickingRef = useRef(false);
  const currentFolder = useRef(folder);
  currentFolder.current = folder;

  useEffect(() => {
    let live = true;
    listFolder(folder).then(
      (data) => {
        if (live && currentFolder.current === folder) {
          setListing({ folder, data });
          setError(undefined);
        }
      },
      (failure: unknown) => {
        if (live && currentFolder.current === folder) {
          setListing(undefined);
          setError(errorText(failure));
        }
      },
    );
    return () => {
      live = false;
    };
  }, [folder, listFolder]);

  const choose = useCallback(
    async (path: string) => {
      if (pickingRef.current) return;
      pickingRef.current = true;
      setPicking(true);
      setError(undefined);
      try {
        await pick(path);
        onClose();
      } catch (failure) {
        setError(errorText(failure));
      } finally {
        pickingRef.current = false;
        setPicking(false);
      }
    },
    [pick, onClose],
  );

  const browse = async () => {
    if (pickingRef.current) return;
    const loaded = listing?.folder === folder ? listing.data.path : undefined;
    const defaultPath = loaded ?? (initialPath.startsWith("/") ? initialPath : undefined);
    const options: FolderDialogRequest = { title: "Choose project folder", directory: true, multiple: false };
    if (defaultPath !== undefined) options.defaultPath = defaultPath;
    let chosen: string | null;
    try {
      chosen = await openFolder(options);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (chosen !== null) await choose(chosen);
  };

  const loaded = listing !== undefined && listing.folder === folder ? listing.data : undefined;
  const rows = useMemo<PaletteCommand[]>(() => {
    if (!loaded || picking) return [];
    const list: PaletteCommand[] = [];
    if (filter === "") {
      list.push({
        id: "use-folder",
        label: "Use this folder",
        detail: loaded.path,
        icon: <FolderCheck size={14} />,
        keepOpen: true,
        run: () => choose(loaded.path),
      });
      const parent = loaded.parent;
      if (parent !== null) {
        list.push({
          id: "parent",
          label: "Parent folder",
          detail: parent,
          icon: <CornerLeftUp size={14} />,
          keepOpen: true,
          run: () => setQuery(initialFolderQuery(parent)),
        });
      }
    }
    for (const entry of loaded.entries) {
      if (!entry.name.toLowerCase().includes(filter)) continue;
      list.push({
        id: entry.path,
        label: entry.name,
        detail: entry.path,
        group: "Folders",
        icon: <Folder size={14} />,
        keepOpen: true,
        run: () => setQuery(initialFolderQuery(entry.path)),
      });
    }
    return list;
  }, [loaded, picking, filter, choose]);

  const emptyMessage = picking
    ? "Registering project…"
    : error !== undefined
      ? "Folder unavailable."
      : loaded
        ? "No matching folders."
        : "Loading folders…";

  return (
    <CommandPalette
      open
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      commands={rows}
      filtering={false}
      query={query}
      onQueryChange={setQuery}
      title="Add project"
      searchLabel="Project folder"
      placeholder="Type a folder path…"
      emptyMessage={emptyMessage}
      busy={picking}
      footer={
        <>
          <p className="v1-palette-error" role={error !== undefined ? "alert" : undefined}>
            {error}
          </p>
          <Button variant="quiet" disabled={picking} onClick={() => void browse()}>
            Browse folders…
          </Button>
        </>
      }
    />
  );
}
